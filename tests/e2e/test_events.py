"""The eight events from the back end to the page: known sequences sent through the local server's control
endpoints arrive at a page listener complete, with the payloads sent, in the order sent."""

import copy
import sys
import time

from harness import SILENT_STREAMS, expect, main, wait_for

TS = "2025-03-04T14:31:05Z"
ARTICLE = {"article_id": "e2e-n1", "source": "E2E Wire", "symbols": ["E2EA"], "headline": "E2E first headline",
           "summary": "<p>summary</p>", "url": "https://news.example.com/e2e-n1", "author": None, "timestamp": TS,
           "created_at": None}
PATTERN = {"symbol": "E2EA", "pattern_type": "bull_flag", "direction": "long", "entry_price": 10.5,
           "stop_loss": 10.0, "target": 12.25, "tier": "a", "confidence": 0.8, "timestamp": TS, "timeframe": "5m",
           "notes": None}
CONTEXT = {"symbol": "E2EA", "timestamp": TS, "has_breaking_news": True,
           "articles": [{"provider": "BZ", "article_id": "e2e-n1", "headline": "E2E first headline",
                         "article_time": "2025-03-04T14:30:00Z", "matched_keywords": ["fda"]}],
           "lookback_minutes": 30, "keywords": ["fda"], "news_sentiment": 0.5}


def names(events):
    return [e[0] for e in events]


def checks(stack, c, args):
    server = stack.server
    state = {}

    def connected_status(ev):
        return ev[0] == "connection-status" and ev[1] == {"connected": True, "protocol": "WebSocket"}

    def reconnect_reports_all_three_connections():
        stack.record_events()
        expect(stack.invoke("reconnect")["ok"], "reconnect failed")
        wanted = [("connection-status", {"connected": True, "protocol": "WebSocket"}),
                  ("news-connection-status", True), ("pattern-connection-status", True)]
        events = stack.wait_events(lambda ev: all([n, p] in ev for n, p in wanted), 30, "three connection events")
        # The alert supervisor reports no stop on a reconnect order; each stream ends up reported connected.
        expect({"connected": False} not in [e[1] for e in events if e[0] == "connection-status"],
               f"the alert stream was reported lost: {events}")
        for name, value in wanted:
            expect([e[1] for e in events if e[0] == name][-1] == value, f"{name} ends as {events}")

    def alert_stream_sequence_in_order():
        # A generated alert as the model of the alerts sent below (a generated message may also be a news
        # context, followed by its alert on the next one).
        start = stack.event_count()
        for _ in range(4):
            server.control("POST", "/control/emit", stream="alerts", count=1)
            got = stack.wait_events(lambda ev: len(ev) > 0, 20, "a generated message", start)
            if "new-alert" in names(got):
                break
        template = next(e[1] for e in got if e[0] == "new-alert")
        if template["tier"] == "A":  # its audio-alert may come in the next delivery
            stack.wait_events(lambda ev: "audio-alert" in names(ev), 20, "the generated alert's sound", start)
        alerts = []
        for symbol, tier in (("E2EA", "A"), ("E2EB", "B"), ("E2EC", "C")):
            row = copy.deepcopy(template)
            row.update(symbol=symbol, tier=tier, tier_display=tier, timestamp=TS)
            alerts.append(row)
        state["alerts"] = alerts
        sequence = [
            ({"type": "Alert", "data": alerts[0]}, [("new-alert", alerts[0]), ("audio-alert", None)]),
            ({"type": "NewsContext", "data": CONTEXT}, [("news-context", CONTEXT)]),
            ({"type": "Alert", "data": alerts[1]}, [("new-alert", alerts[1])]),
            ({"data": {"connected": False}, "type": "Status"}, [("connection-status", {"connected": False})]),
            ({"type": "Alert", "data": alerts[2]}, [("new-alert", alerts[2])]),
            ({"type": "Status", "data": {"connected": True}},
             [("connection-status", {"connected": True, "protocol": "WebSocket"})]),
        ]
        start = stack.event_count()
        for message, _ in sequence:
            expect(server.send("alerts", message) == 1, "the alert stream is not connected")
        expected = [[n, p] for _, evs in sequence for n, p in evs]
        got = stack.wait_events(lambda ev: len(ev) >= len(expected), 20, "the alert-stream events", start)
        expect(got == expected, f"events {got}\nexpected {expected}")
        # The status message changes the flag, not the transport.
        expect(server.stats()["alerts"]["connections_open"] == 1, "the status message closed the stream")

    def status_false_is_visible_to_the_command():
        start = stack.event_count()
        server.send("alerts", {"type": "Status", "data": {"connected": False}})
        stack.wait_events(lambda ev: ["connection-status", {"connected": False}] in ev, 20, "the status event", start)
        expect(stack.value("get_connection_status") == {"connected": False, "protocol": "WebSocket"},
               "get_connection_status still says connected")
        server.send("alerts", {"type": "Status", "data": {"connected": True}})
        stack.wait_events(lambda ev: any(connected_status(e) for e in ev), 20, "the status event", start)
        expect(stack.value("get_connection_status") == {"connected": True, "protocol": "WebSocket"},
               "get_connection_status does not say connected")

    def news_and_pattern_sequences_in_order():
        # Texts outside ASCII (two- to four-byte characters, line and paragraph separators), quotes and
        # backslashes come through unchanged.
        second_article = dict(ARTICLE, article_id="e2e-n2", headline="E2E second headline: Lucía's \"1½\" \\ 📈",
                              summary="<p>line\u2028next\u2029para \\n '' \\u0041</p>", author="Zoë Ångström")
        second_pattern = dict(PATTERN, symbol="E2EB", direction="short", stop_loss=None, timeframe=None)
        for stream, kind, first, second, event in (
                ("news", "Article", ARTICLE, second_article, "new-news"),
                ("patterns", "Pattern", PATTERN, second_pattern, "new-pattern")):
            status_event = "news-connection-status" if stream == "news" else "pattern-connection-status"
            start = stack.event_count()
            for message in ({"type": kind, "data": first}, {"type": "Status", "data": {"connected": False}},
                            {"type": kind, "data": second}, {"data": {"connected": True}, "type": "Status"}):
                expect(server.send(stream, message) == 1, f"the {stream} stream is not connected")
            expected = [[event, first], [status_event, False], [event, second], [status_event, True]]
            got = stack.wait_events(lambda ev: len(ev) >= 4, 20, f"the {stream} events", start)
            expect(got == expected, f"{stream}: events {got}\nexpected {expected}")

    def burst_arrives_complete_and_in_order():
        start = stack.event_count()
        count = 300
        server.control("POST", "/control/emit", stream="alerts", count=count)
        # Generated messages are alerts, some preceded by their symbol's news context.
        got = stack.wait_events(lambda ev: names(ev).count("new-alert") + names(ev).count("news-context") >= count,
                                60, "the burst", start)
        rows = [e[1] for e in got if e[0] == "new-alert"]
        contexts = names(got).count("news-context")
        expect(len(rows) + contexts == count, f"{len(rows)} alerts and {contexts} news contexts for {count} messages")
        # audio-alert follows exactly the tier-A alerts, each right after its new-alert.
        for i, e in enumerate(got):
            if e[0] == "new-alert":
                follows = i + 1 < len(got) and got[i + 1][0] == "audio-alert"
                expect(follows == (e[1]["tier"] == "A"), f"audio-alert after {e[1]['tier']} alert #{i}: {follows}")
        expect(set(names(got)) <= {"new-alert", "audio-alert", "news-context"}, f"events in the burst: {set(names(got))}")
        # The page saw them in the order the back end stored them (get_alerts: newest first).
        stored = stack.value("get_alerts")[:len(rows)]
        key = lambda a: (a["symbol"], a["timestamp"], a["price"], a["volume"])
        want = [key(a) for a in reversed(rows)]
        have = [key(a) for a in stored]
        diff = next((i for i, (x, y) in enumerate(zip(have, want)) if x != y), None)
        expect(have == want, f"order differs from get_alerts at {diff}: {have[diff:diff + 3] if diff is not None else have} vs "
               f"{want[diff:diff + 3] if diff is not None else want}")

    def dropped_streams_report_and_recover():
        start = stack.event_count()
        for stream in ("alerts", "news", "patterns"):
            server.control("POST", "/control/drop", stream=stream)
        falls = [["connection-status", {"connected": False}], ["news-connection-status", False],
                 ["pattern-connection-status", False]]
        rises = [["connection-status", {"connected": True, "protocol": "WebSocket"}], ["news-connection-status", True],
                 ["pattern-connection-status", True]]

        def recovered(ev):
            return all(f in ev and r in ev[ev.index(f):] for f, r in zip(falls, rises))

        stack.wait_events(recovered, 40, "each stream to report the loss and the reconnection", start)

    def listeners_subscribe_and_unsubscribe():
        # Two listeners of one event, the first failing on every event: the second still gets each event;
        # after its unsubscribe function has run it gets no more, while a third listener does.
        stack.script(
            "window.__e2eSeen = {a: 0, b: 0, c: 0};"
            "window.__QUORVANE__.listen('new-pattern', () => { window.__e2eSeen.a += 1; throw new Error('x'); });"
            "window.__QUORVANE__.listen('new-pattern', () => { window.__e2eSeen.b += 1; })"
            "  .then((off) => { window.__e2eOff = off; });"
            "return null;")
        server.send("patterns", {"type": "Pattern", "data": PATTERN})
        wait_for(lambda: stack.script("return window.__e2eSeen.b") == 1, 20, "the first pattern")
        stack.script("window.__e2eOff(); window.__e2eOff();"
                     "window.__QUORVANE__.listen('new-pattern', () => { window.__e2eSeen.c += 1; }); return null;")
        for _ in range(2):
            server.send("patterns", {"type": "Pattern", "data": PATTERN})
        wait_for(lambda: stack.script("return window.__e2eSeen.c") == 2, 20, "two more patterns")
        seen = stack.script("return window.__e2eSeen")
        expect(seen == {"a": 3, "b": 1, "c": 2}, f"calls per listener: {seen}")

    def an_event_after_a_quiet_spell_arrives():
        # The page's request for events is answered empty every few seconds while nothing happens; after
        # twelve quiet seconds (beyond the ten after which WebKit lets an idle script context go) an event
        # still arrives, once.
        time.sleep(12)
        row = dict(state["alerts"][1], symbol="E2EQ", timestamp=TS)
        start = stack.event_count()
        expect(server.send("alerts", {"type": "Alert", "data": row}) == 1, "the alert stream is not connected")
        got = stack.wait_events(lambda ev: ["new-alert", row] in ev, 20, "the alert after the quiet spell", start)
        expect([e for e in got if e[0] == "new-alert"] == [["new-alert", row]], f"events {got}")

    def page_shows_the_streamed_items():
        # The real page handled the same events: the sent alerts are in its table.
        text = stack.script("return document.body.innerText")
        for item in ("E2EA", "E2EB", "E2EC"):
            expect(item in text, f"{item} is not shown by the page")

    c.run("reconnect reports all three connections", reconnect_reports_all_three_connections)
    c.run("alert stream: alerts, audio, news context and status in order", alert_stream_sequence_in_order)
    c.run("a status message is visible to get_connection_status", status_false_is_visible_to_the_command)
    c.run("news and pattern streams: items and status in order", news_and_pattern_sequences_in_order)
    c.run("a burst of 300 alerts arrives complete and in order", burst_arrives_complete_and_in_order)
    c.run("dropped streams report the loss and the reconnection", dropped_streams_report_and_recover)
    c.run("listeners subscribe and unsubscribe; a failing listener stops no other", listeners_subscribe_and_unsubscribe)
    c.run("an event after a quiet spell arrives", an_event_after_a_quiet_spell_arrives)
    c.run("the page shows the streamed items", page_shows_the_streamed_items)


if __name__ == "__main__":
    sys.exit(main(checks, server_options=SILENT_STREAMS))
