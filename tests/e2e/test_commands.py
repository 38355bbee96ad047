"""The command surface from the page: every command's value or error text against a local alert server that
requires an API key (status, settings, list, query, watchlist and chart-link commands; 401, 404, 400 and
transport failures; refused arguments and unknown names). The window commands and get_version are in
test_shell.py, close_window with its effects in test_lifecycle.py."""

import json
import os
import sys
import urllib.parse

from harness import SILENT_STREAMS, E2EError, expect, main, wait_for

KEY = "e2e-commands-key-7f3a"
QUERY_COMMANDS = [
    # (command, arguments) — one call of every command that asks the server
    ("fetch_recent_alerts", {}),
    ("fetch_symbol_alerts", {"symbol": "AAPL"}),
    ("fetch_recent_news", {}),
    ("fetch_news_for_symbols", {"symbols": ["AAPL"]}),
    ("fetch_symbol_news", {"symbol": "AAPL"}),
    ("fetch_article_content", {"articleId": "xss-test-article"}),
    ("fetch_symbol_profile", {"symbol": "AAPL"}),
    ("fetch_candles", {"symbol": "AAPL"}),
    ("add_to_pattern_watchlist", {"symbol": "AAPL"}),
    ("remove_from_pattern_watchlist", {"symbol": "AAPL"}),
]
WATCHLIST_COMMANDS = ("add_to_pattern_watchlist", "remove_from_pattern_watchlist")


def checks(stack, c, args):
    server = stack.server

    def http_log():
        return server.stats()["http"]["recent"]

    def last_request():
        recent = http_log()
        expect(recent, "the server saw no request")
        return recent[-1]

    def connection_states():
        return (stack.value("get_connection_status"), stack.value("get_pattern_connection_status"),
                stack.value("get_news_connection_status"))

    def without_key_streams_are_refused():
        # No key in the secret store: the server refuses every stream, and the status commands say so.
        expect(stack.value("get_settings")["api_key"] is None, "a key is set at start")
        wait_for(lambda: all(server.stats()[s]["auth_failures"] >= 1 for s in ("alerts", "news", "patterns")),
                 20, "refused stream handshakes")
        expect(connection_states() == ({"connected": False, "protocol": "WebSocket"}, False, False),
               f"states without a key: {connection_states()}")

    def update_settings_with_key_connects():
        r = stack.update_settings(api_key=KEY)
        expect(r == {"ok": True, "value": None}, f"update_settings: {r}")
        expect(stack.value("get_settings")["api_key"] == KEY, "get_settings does not return the new key")
        wait_for(lambda: connection_states() == ({"connected": True, "protocol": "WebSocket"}, True, True), 20,
                 "the three streams to connect with the key")
        expect(stack.stored_key() == KEY, "the key is not in the secret store")
        log = stack.app_log()
        expect(f"Connection settings changed, triggering reconnection (ws: ws://127.0.0.1:{server.port}"
               "/api/ws/alerts)" in log, "no reconnection line")

    def reconnect_restarts_all_three_streams():
        before = server.stats()
        r = stack.invoke("reconnect")
        expect(r == {"ok": True, "value": None}, f"reconnect: {r}")

        def reopened():
            now = server.stats()
            return all(now[s]["connections_opened"] == before[s]["connections_opened"] + 1 and
                       now[s]["connections_open"] == 1 for s in ("alerts", "news", "patterns"))

        wait_for(reopened, 20, "one new connection per stream")
        expect("Manual reconnect requested (all consumers)" in stack.app_log(), "no reconnect line")

    def get_alerts_newest_first_and_clear_alerts():
        stack.record_events(["new-alert"])
        server.control("POST", "/control/emit", stream="alerts", count=3)
        events = stack.wait_events(lambda ev: len(ev) >= 3, 20, "three new-alert events")
        received = [(e[1]["symbol"], e[1]["timestamp"]) for e in events]
        alerts = stack.value("get_alerts")
        expect([(a["symbol"], a["timestamp"]) for a in alerts[:3]] == received[::-1],
               f"get_alerts is not newest first: {alerts[:3]} vs {received}")
        cache = os.path.join(stack.app_dir, "alert_cache.json")
        wait_for(lambda: os.path.exists(cache), 20, "the cache file")
        expect(stack.invoke("clear_alerts") == {"ok": True, "value": None}, "clear_alerts failed")
        expect(stack.value("get_alerts") == [], "the list is not empty after clear_alerts")
        expect(not os.path.exists(cache), "the cache file is still there")
        expect(stack.invoke("clear_alerts") == {"ok": True, "value": None}, "clear_alerts without a file failed")

    def queries_reach_the_server_with_the_key():
        recent_news = stack.value("fetch_recent_news")
        article_id = recent_news[0]["article_id"]
        cases = [
            # (command, arguments, request target, check of the value)
            ("fetch_recent_alerts", {}, "/api/alerts/recent?limit=50",
             lambda v: isinstance(v, list) and v and "tier_display" in v[0]),
            ("fetch_recent_alerts", {"limit": 3}, "/api/alerts/recent?limit=3",
             lambda v: isinstance(v, list) and 0 < len(v) <= 3),
            ("fetch_recent_news", {}, "/api/news/recent?limit=20",
             lambda v: isinstance(v, list) and v and all(a["created_at"] is None for a in v)),
            ("fetch_news_for_symbols", {"symbols": ["AAPL", "tsla"]}, "/api/news?symbols=AAPL,tsla&limit=50",
             lambda v: isinstance(v, list)),
            ("fetch_symbol_news", {"symbol": "aapl"}, "/api/symbols/AAPL/news?page=1&per_page=50",
             lambda v: isinstance(v, dict) and isinstance(v.get("articles"), list)),
            ("fetch_symbol_alerts", {"symbol": "aapl", "page": 2, "perPage": 5},
             "/api/symbols/AAPL/alerts?page=2&per_page=5", lambda v: v.get("per_page") == 5),
            ("fetch_symbol_alerts", {"symbol": "AAPL", "per_page": 5}, "/api/symbols/AAPL/alerts?page=1&per_page=50",
             lambda v: v.get("per_page") == 50),
            ("fetch_symbol_profile", {"symbol": "aapl"}, "/api/symbols/AAPL/profile",
             lambda v: v.get("company_name") == "Apple Inc."),
            ("fetch_candles", {"symbol": "msft"}, "/api/candles/MSFT?timeframe=5s&limit=500",
             lambda v: isinstance(v, list) and v and {"ts", "open", "close"} <= set(v[0])),
            ("fetch_candles", {"symbol": "MSFT", "timeframe": "D", "limit": 3}, "/api/candles/MSFT?timeframe=D&limit=3",
             lambda v: isinstance(v, list) and 0 < len(v) <= 3),
            ("fetch_symbol_profile", {"symbol": "BRK.B"}, "/api/symbols/BRK.B/profile", lambda v: isinstance(v, dict)),
            ("fetch_article_content", {"articleId": article_id}, f"/api/news/{article_id}",
             lambda v: v.get("article_id") == article_id and isinstance(v.get("has_content"), bool)),
            ("add_to_pattern_watchlist", {"symbol": "NVDA"}, "/api/watchlist/symbols/patterns",
             lambda v: v == "Added NVDA to pattern watchlist"),
            ("remove_from_pattern_watchlist", {"symbol": "NVDA"}, "/api/watchlist/symbols/patterns",
             lambda v: v == "Removed NVDA from pattern watchlist"),
        ]
        for command, arguments, target, check in cases:
            label = f"{command} {json.dumps(arguments)}"
            r = stack.invoke(command, arguments)
            expect(r["ok"], f"{label}: {r}")
            expect(check(r["value"]), f"{label}: unexpected value {str(r['value'])[:300]}")
            req = last_request()
            expect(req["target"] == target and req["has_api_key"] and req["status"] == 200,
                   f"{label}: the server saw {req}")
            if command in WATCHLIST_COMMANDS:
                symbol = arguments["symbol"]
                expect(req["method"] == ("POST" if command.startswith("add") else "DELETE"), f"{label}: {req}")
                expect(json.loads(req["body"]) == {"symbols": [symbol]}, f"{label}: body {req['body']!r}")
                listed = symbol in server.stats()["watchlist"]
                expect(listed == command.startswith("add"), f"{label}: watchlist {server.stats()['watchlist']}")

    def article_keeps_its_key_order():
        text = stack.async_script(
            "const done = arguments[0];"
            "window.__QUORVANE__.invoke('fetch_article_content', {articleId: 'xss-test-article'})"
            "  .then(v => done(Object.keys(v)), e => done(String(e)));")
        expect(text == ["article_id", "source", "symbols", "headline", "summary", "content", "url", "author",
                        "timestamp", "has_content"], f"keys {text}")

    def server_errors_come_back_as_texts():
        cases = [
            ("fetch_symbol_profile", {"symbol": "ZZZZ"}, "API returned status 404 Not Found"),
            ("fetch_candles", {"symbol": "ZZZZ"}, "API returned status 404 Not Found"),
            ("fetch_candles", {"symbol": "AAPL", "timeframe": "7q"}, "API returned status 400 Bad Request"),
            ("fetch_article_content", {"articleId": "no-such-article"}, "API returned status 404 Not Found"),
        ]
        for command, arguments, text in cases:
            r = stack.invoke(command, arguments)
            expect(r == {"ok": False, "error": text, "type": "string"}, f"{command} {arguments}: {r}")
        # The watchlist passes the server's body on after the status.
        r = stack.invoke("remove_from_pattern_watchlist", {"symbol": "ZZZZ"})
        body = last_request()
        expect(not r["ok"] and r["error"].startswith("API returned status 404 Not Found: ") and
               "ZZZZ" in r["error"][len("API returned status 404 Not Found: "):], f"watchlist 404: {r} ({body})")

    def refused_arguments_do_not_run_the_command():
        good = stack.value("get_settings")
        no_tier = {k: v for k, v in good.items() if k != "min_tier"}
        cases = [
            # (command, arguments, key the error must name)
            ("fetch_symbol_profile", {}, "symbol"),
            ("fetch_symbol_profile", {"symbol": None}, "symbol"),
            ("fetch_candles", {"symbol": "AAPL", "limit": 1.5}, "limit"),
            ("fetch_candles", {"symbol": "AAPL", "timeframe": 5}, "timeframe"),
            ("fetch_news_for_symbols", {"symbols": "AAPL"}, "symbols"),
            ("fetch_news_for_symbols", {"symbols": ["AAPL", 1]}, "symbols"),
            ("fetch_article_content", {"article_id": "x"}, "articleId"),
            ("fetch_symbol_alerts", {"symbol": "AAPL", "page": "2"}, "page"),
            ("add_to_pattern_watchlist", {}, "symbol"),
            ("open_tradingview", {"symbol": 5}, "symbol"),
            ("update_settings", {"settings": no_tier}, "settings"),
            ("update_settings", {}, "settings"),
        ]
        requests_before = server.stats()["http"]["requests"]
        for command, arguments, key in cases:
            r = stack.invoke(command, arguments)
            expect(not r["ok"] and r["type"] == "string", f"{command} {arguments}: {r}")
            expect(command in r["error"] and key in r["error"], f"{command} {arguments}: {r['error']!r}")
        expect(server.stats()["http"]["requests"] == requests_before, "a refused call reached the server")
        expect(stack.value("get_settings") == good, "a refused update_settings changed the settings")
        expect(stack.opened_urls() == [], f"a refused open_tradingview opened {stack.opened_urls()}")

    def unknown_commands_are_refused():
        for name in ("get_alert", "Get_Version", "get_version ", ""):
            r = stack.invoke(name)
            expect(r == {"ok": False, "error": f"unknown command: {name}", "type": "string"}, f"{name!r}: {r}")

    def open_tradingview_uses_the_default_browser():
        # The test home's default handler of https addresses only records what it is given.
        cases = [("BRK.B", "BRK.B"), ("AAPL", "AAPL"), ("A B&C", urllib.parse.quote("A B&C", safe=""))]
        for symbol, _ in cases:
            r = stack.invoke("open_tradingview", {"symbol": symbol})
            expect(r == {"ok": True, "value": None}, f"open_tradingview {symbol}: {r}")
        urls = wait_for(lambda: len(stack.opened_urls()) == len(cases) and stack.opened_urls(), 20,
                        "the opener to record the addresses")
        expected = [f"https://www.tradingview.com/chart/?symbol={q}" for _, q in cases]
        expect(sorted(urls) == sorted(expected), f"opened {urls}")
        expect("tradingview" not in stack.app_log().lower(), "open_tradingview wrote a log line")

    def wrong_key_gives_401_on_every_query():
        expect(stack.update_settings(api_key=KEY + "-wrong")["ok"],
               "update_settings failed")
        for command, arguments in QUERY_COMMANDS:
            r = stack.invoke(command, arguments)
            expect(not r["ok"], f"{command}: {r}")
            if command in WATCHLIST_COMMANDS:
                prefix = "API returned status 401 Unauthorized: "
                expect(r["error"].startswith(prefix) and len(r["error"]) > len(prefix), f"{command}: {r['error']!r}")
            else:
                expect(r["error"] == "API returned status 401 Unauthorized", f"{command}: {r['error']!r}")
            req = last_request()
            expect(req["status"] == 401 and req["has_api_key"], f"{command}: the server saw {req}")
        # The streams are refused as well once they reconnect with the wrong key.
        wait_for(lambda: connection_states() == ({"connected": False, "protocol": "WebSocket"}, False, False), 30,
                 "the streams to report the refusal")

    def unreachable_server_is_a_transport_error():
        closed = stack.start_server()
        url = closed.url
        closed.stop()
        expect(stack.update_settings(api_url=url, api_key=KEY)["ok"],
               "update_settings failed")
        for command, arguments in [("fetch_symbol_profile", {"symbol": "AAPL"}),
                                   ("add_to_pattern_watchlist", {"symbol": "AAPL"})]:
            r = stack.invoke(command, arguments)
            expect(not r["ok"] and r["error"].startswith("HTTP request failed: ") and
                   len(r["error"]) > len("HTTP request failed: "), f"{command}: {r}")
        expect(stack.value("get_connection_status") == {"connected": False, "protocol": "WebSocket"},
               "the alert stream claims a connection to a closed port")

    def protocol_names_the_configured_transport():
        # "QUIC" only for exactly "quic"; the server stays unreachable, only the name is checked.
        for protocol, name in (("QUIC", "WebSocket"), ("quic", "QUIC"), ("ws", "WebSocket")):
            expect(stack.update_settings(protocol=protocol, quic_url="quic://127.0.0.1:9")["ok"],
                   f"update_settings {protocol}")
            r = stack.value("get_connection_status")
            expect(r == {"connected": False, "protocol": name}, f"protocol {protocol}: {r}")

    c.run("without a key the streams are refused", without_key_streams_are_refused)
    c.run("update_settings with the key connects all three streams", update_settings_with_key_connects)
    c.run("reconnect restarts all three streams", reconnect_restarts_all_three_streams)
    c.run("get_alerts newest first; clear_alerts empties the list and deletes the file",
          get_alerts_newest_first_and_clear_alerts)
    c.run("queries reach the server with the key", queries_reach_the_server_with_the_key)
    c.run("fetch_article_content keeps the key order", article_keeps_its_key_order)
    c.run("server errors come back as texts", server_errors_come_back_as_texts)
    c.run("refused arguments do not run the command", refused_arguments_do_not_run_the_command)
    c.run("unknown commands are refused", unknown_commands_are_refused)
    c.run("open_tradingview hands the chart page to the default browser", open_tradingview_uses_the_default_browser)
    c.run("a wrong key gives 401 on every query", wrong_key_gives_401_on_every_query)
    c.run("an unreachable server is a transport error", unreachable_server_is_a_transport_error)
    c.run("get_connection_status names the configured transport", protocol_names_the_configured_transport)


if __name__ == "__main__":
    sys.exit(main(checks, server_options=["--api-key", KEY, *SILENT_STREAMS]))
