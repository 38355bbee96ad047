"""The program's life across a restart: a new server address and key from the settings move all three streams
to a second server; close_window ends the process with the last alerts in alert_cache.json; a restart with
the same configuration folder and the same Secret Service reads the key back and reloads the cache; and the
key never shows in a log line or in a file of the run, only in the keyring."""

import json
import os
import secrets
import sys
import urllib.parse

from harness import KEYRING_SERVICE, SILENT_STREAMS, expect, main, wait_for

STREAMS = ("alerts", "news", "patterns")
FIRST_KEY = "e2e-first-" + secrets.token_hex(8)
# Characters that must be encoded in the stream address.
SECOND_KEY = "e2e/second&k=" + secrets.token_hex(8) + "#x"


def alert_key(row):
    return (row["symbol"], row["timestamp"], row["price"], row["volume"], row["tier"])


def checks(stack, c, args):
    first = stack.server
    second = stack.start_server("--api-key", SECOND_KEY, *SILENT_STREAMS)
    state = {}

    def all_connected():
        return (stack.value("get_connection_status")["connected"] and stack.value("get_pattern_connection_status")
                and stack.value("get_news_connection_status"))

    def first_key_connects_to_first_server():
        expect(stack.update_settings(api_key=FIRST_KEY)["ok"],
               "update_settings failed")
        wait_for(all_connected, 20, "the three streams on the first server")
        expect(all(first.stats()[s]["connections_open"] == 1 for s in STREAMS), f"first server: {first.stats()}")
        expect(stack.stored_key() == FIRST_KEY, "the first key is not in the secret store")

    def new_address_and_key_move_all_three_streams():
        r = stack.update_settings(api_url=second.url, api_key=SECOND_KEY)
        expect(r == {"ok": True, "value": None}, f"update_settings: {r}")

        def moved():
            new, old = second.stats(), first.stats()
            return all(new[s]["connections_open"] == 1 and old[s]["connections_open"] == 0 for s in STREAMS)

        wait_for(moved, 30, "the streams to move to the second server")
        stats = second.stats()
        # The second server admits only its own key: open connections without refusals carry it.
        expect(all(stats[s]["auth_failures"] == 0 and stats[s]["connections_opened"] == 1 for s in STREAMS),
               f"second server: {stats}")
        wait_for(all_connected, 20, "the status commands to report the streams connected")
        expect(stack.value("fetch_symbol_profile", {"symbol": "AAPL"})["company_name"] == "Apple Inc.",
               "query on the second server failed")
        expect(second.stats()["http"]["recent"][-1]["has_api_key"], "the query carried no key")
        expect(stack.stored_key() == SECOND_KEY, f"secret store holds {stack.stored_key()!r}")
        with open(os.path.join(stack.app_dir, "settings.json")) as f:
            saved = json.load(f)
        expect(saved.get("api_url") == second.url, f"settings.json api_url {saved.get('api_url')}")
        expect(saved.get("api_key", "absent") is None, "settings.json does not write the key as null")

    def close_window_leaves_the_last_alerts_in_the_cache():
        # Generated messages are alerts, some preceded by their symbol's news context: 120 of them give more
        # than 100 alerts. Once the cache writer has saved those, a few more arrive right before the window
        # closes, while the writer waits out its delay after the first of them.
        stack.record_events(["new-alert", "news-context"])
        second.control("POST", "/control/emit", stream="alerts", count=120)
        wait_for(lambda: stack.event_count() >= 120, 30, "the first alerts to arrive")
        wait_for(lambda: os.path.exists(os.path.join(stack.app_dir, "alert_cache.json")) and
                 len(stack.read_cache()) == 100, 30, "the cache writer's save")
        second.control("POST", "/control/emit", stream="alerts", count=10)
        events = wait_for(lambda: stack.event_count() >= 130 and stack.events(), 30, "the last alerts to arrive",
                          interval=0.05)
        stack.close_program()
        rows = [e[1] for e in events if e[0] == "new-alert"]
        expect(len(rows) >= 100, f"only {len(rows)} alerts")
        state["last"] = [alert_key(a) for a in reversed(rows)][:100]
        cache = stack.read_cache()
        newest = [alert_key(a) for a in cache]
        lost = state["last"].index(newest[0]) if newest and newest[0] in state["last"] else None
        expect(newest == state["last"], f"alert_cache.json holds {len(cache)} rows; the newest {lost} alerts "
               "are missing" if lost else f"alert_cache.json differs: {newest[:2]} vs {state['last'][:2]}")
        expect("Alert cache writer: final flush on shutdown" in stack.app_log(), "no final flush line")

    def restart_reads_the_key_and_the_cache_back():
        before = second.stats()
        stack.start_program()
        settings = stack.value("get_settings")
        expect(settings["api_key"] == SECOND_KEY and settings["api_url"] == second.url,
               f"after the restart: api_url {settings['api_url']}, key {'right' if settings['api_key'] == SECOND_KEY else 'wrong'}")

        def reconnected():
            now = second.stats()
            return all(now[s]["connections_opened"] == before[s]["connections_opened"] + 1 and
                       now[s]["connections_open"] == 1 for s in STREAMS)

        wait_for(reconnected, 30, "the streams to reconnect to the second server")
        expect(all(second.stats()[s]["auth_failures"] == 0 for s in STREAMS), f"refused: {second.stats()}")
        expect(first.stats()["alerts"]["connections_open"] == 0, "a stream went back to the first server")
        stored = stack.value("get_alerts")
        expect([alert_key(a) for a in stored] == state["last"], f"get_alerts after the restart: {len(stored)} rows")
        stack.close_program()

    def key_only_in_the_keyring():
        forms = {FIRST_KEY, SECOND_KEY, urllib.parse.quote(SECOND_KEY, safe=""),
                 urllib.parse.quote_plus(SECOND_KEY), json.dumps(SECOND_KEY)[1:-1]}
        log = stack.app_log()
        expect(log.count("Starting Alert Monitor GUI v2") == 2, "the log does not cover both runs")
        leaks = [f for f in forms if f in log]
        expect(not leaks, f"the program's output contains the key ({len(leaks)} forms)")
        files = stack.files_written()
        keyring_dir = os.path.join(stack.data_home, "keyrings")
        holders = []
        for path in files:
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue  # removed meanwhile (another program's temporary file)
            if any(form.encode() in data for form in forms):
                holders.append(path)
        outside = [p for p in holders if not p.startswith(keyring_dir + os.sep)]
        expect(not outside, f"files holding the key: {outside}")
        expect(any(p.startswith(stack.app_dir) for p in files), "no file of the program was examined")
        # The key is in the keyring (encrypted on disk: no file shows it in the clear).
        expect(stack.stored_key() == SECOND_KEY, "the keyring lost the key")
        expect(stack.keyring("search", "service", KEYRING_SERVICE).returncode == 0, "no keyring item")
        print(f"  examined {len(files)} files; clear-text key in: {holders or 'none'}")

    c.run("the first key connects to the first server", first_key_connects_to_first_server)
    c.run("a new address and key move all three streams to the second server",
          new_address_and_key_move_all_three_streams)
    c.run("close_window leaves the last alerts in alert_cache.json", close_window_leaves_the_last_alerts_in_the_cache)
    c.run("a restart reads the key and the cache back", restart_reads_the_key_and_the_cache_back)
    c.run("the key is in no log line and no file but the keyring", key_only_in_the_keyring)


if __name__ == "__main__":
    sys.exit(main(checks, server_options=["--api-key", FIRST_KEY, *SILENT_STREAMS]))
