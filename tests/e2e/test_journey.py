"""A trader's journey through the real program, driven by real pointer and keyboard input through WebDriver:
the settings dialog moves all three streams to a second server with a new key (kept in the keyring only); the
resized panes and the key come back after a restart; the context menu adds a symbol to the pattern watchlist
and removes it again, and mutes a symbol; Space pauses and resumes the table, G groups it, Escape closes the
dossier, then the article view, then opens and closes the dialog; Ctrl+W closes the window and the last
alerts are in alert_cache.json."""

import copy
import json
import os
import secrets
import subprocess
import sys
import time
import urllib.parse

from harness import SILENT_STREAMS, E2EError, expect, main, wait_for

STREAMS = ("alerts", "news", "patterns")
# Characters that must be encoded in the stream address.
NEW_KEY = "e2e-journey/" + secrets.token_hex(8) + "&x"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
KEYS = {"Escape": "\ue00c", "Control": "\ue009", "Enter": "\ue007", "Backspace": "\ue003"}
TS = "2025-03-04T14:31:05Z"


def close(sizes, expected):
    """Pixel sizes equal to within half a pixel (layout works in fractions of a pixel)."""
    return all(abs(a - b) <= 0.5 for a, b in zip(sizes, expected))


class Driver:
    """Real input through the WebDriver actions of the stack's session."""

    def __init__(self, stack):
        self.stack = stack

    def _session(self, method, path, body=None):
        return self.stack._request(method, f"/session/{self.stack.session}{path}", body)

    def find(self, css):
        return self._session("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def perform(self, *sources):
        self._session("POST", "/actions", {"actions": list(sources)})

    def release(self):
        self._session("DELETE", "/actions")

    @staticmethod
    def pointer(*actions):
        return {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": list(actions)}

    def move_to(self, css, x=0, y=0):
        # A pointer can only reach what is in view: scroll the element there first, as a user would.
        element = self.find(css)
        self.js("arguments[0].scrollIntoView({block: 'nearest'})", {ELEMENT: element})
        return {"type": "pointerMove", "duration": 0, "origin": {ELEMENT: element}, "x": x, "y": y}

    def click(self, css, x=0, y=0):
        self.perform(self.pointer(self.move_to(css, x, y), {"type": "pointerDown", "button": 0},
                                  {"type": "pointerUp", "button": 0}))

    def right_click(self, css):
        # WebKitWebDriver turns the release of button 2 into a left-button mouseup and click: the press alone
        # opens the context menu, and the input state is then reset.
        self.perform(self.pointer(self.move_to(css), {"type": "pointerDown", "button": 2}))
        self.release()

    def drag(self, css, dx, dy):
        self.perform(self.pointer(self.move_to(css), {"type": "pointerDown", "button": 0},
                                  {"type": "pointerMove", "duration": 100, "origin": "pointer", "x": dx, "y": dy},
                                  {"type": "pointerUp", "button": 0}))

    def close_window(self, key):
        """Ctrl + `key`: the window closes while the action is being performed, so its answer may be an error."""
        try:
            self.keys(key, hold=("Control",))
        except E2EError:
            pass
        wait_for(lambda: not self.stack.program_pids(), 20, "the program to end after Ctrl+W")
        self.stack.end_session()

    def keys(self, *keys, hold=()):
        """Presses each key in turn while the modifiers in `hold` are held down."""
        actions = [{"type": "keyDown", "value": KEYS[m]} for m in hold]
        for k in keys:
            k = KEYS.get(k, k)
            actions += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        actions += [{"type": "keyUp", "value": KEYS[m]} for m in reversed(hold)]
        self.perform({"type": "key", "id": "keyboard", "actions": actions})

    def type_into(self, css, text):
        """Clicks into a field, selects its whole content and types `text` over it."""
        self.click(css)
        self.keys("a", hold=("Control",))
        if text:
            self.keys(*text)
        else:
            self.keys("Backspace")

    def js(self, source, *args):
        return self.stack.script(source, *args)

    def visible(self, css):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return !!e && !e.closest('.hidden') && e.getClientRects().length > 0", css)

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)


def checks(stack, c, args):
    first = stack.server
    second = stack.start_server("--api-key", NEW_KEY, *SILENT_STREAMS)
    d = Driver(stack)
    state = {}

    def streams_on(server):
        stats = server.stats()
        return all(stats[s]["connections_open"] == 1 for s in STREAMS) and stats

    def rows(symbol=None):
        return d.js("return [...document.querySelectorAll('#alert-tbody tr.alert-row-1')]"
                    ".filter(r => !arguments[0] || r.dataset.symbol === arguments[0]).map(r => r.dataset.symbol)",
                    symbol)

    def send_alerts(*symbols):
        for symbol in symbols:
            row = copy.deepcopy(state["template"])
            # Stamped to the millisecond, as the server stamps its own: a time cut to the second could sort
            # below a generated alert of the same second.
            now = time.time()
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + f".{int(now * 1000) % 1000:03d}Z"
            row.update(symbol=symbol, timestamp=stamp)
            state.setdefault("sent", []).append(symbol)
            expect(second.send("alerts", {"type": "Alert", "data": row}) == 1, "the alert stream is not open")

    def dialog_screenshot():
        # The dialog as the user sees it, cut out of the screen (the window sits at the screen's origin).
        box = d.js("const r = document.querySelector('#settings-modal .modal-content').getBoundingClientRect();"
                   "return [r.x, r.y, r.width, r.height].map(Math.round)")
        screen = os.path.join(args.artifacts, "screen.png")
        stack.screenshot(screen)
        x, y, w, h = box
        subprocess.run(["convert", screen, "-crop", f"{w + 40}x{h + 40}+{max(0, x - 20)}+{max(0, y - 20)}",
                        "+repage", os.path.join(args.artifacts, "settings-dialog.png")], check=True, timeout=30)

    def dismiss_tip():
        # The start-up tip lies over the bottom of the window for its first 8 seconds.
        wait_for(lambda: d.visible("#startup-tip-close"), 30, "the start-up tip")
        d.click("#startup-tip-close")
        wait_for(lambda: not d.visible("#startup-tip"), 10, "the start-up tip to go")

    def settings_dialog_moves_all_three_streams():
        wait_for(lambda: streams_on(first), 30, "the three streams on the first server")
        dismiss_tip()
        d.click("#settings-btn")
        wait_for(lambda: d.visible("#settings-form") and d.js("return document.getElementById('api-url').value")
                 == first.url, 20, "the dialog with the loaded settings")
        d.type_into("#api-url", second.url)
        d.type_into("#api-key", NEW_KEY)
        expect(d.js("return document.getElementById('api-key').type") == "password", "the key is not masked")
        if args.screenshot:
            dialog_screenshot()
        d.click("#settings-form button[type=submit]")
        wait_for(lambda: not d.visible("#settings-form"), 20, "the dialog to close after Save")

        def moved():
            return streams_on(second) and all(first.stats()[s]["connections_open"] == 0 for s in STREAMS)

        wait_for(moved, 30, "the three streams to move to the second server")
        stats = second.stats()
        # The second server admits only its key: streams opened without a refusal carry it.
        expect(all(stats[s]["auth_failures"] == 0 and stats[s]["connections_opened"] == 1 for s in STREAMS),
               f"second server: {stats}")
        expect(stack.stored_key() == NEW_KEY, "the new key is not in the keyring")
        with open(os.path.join(stack.app_dir, "settings.json")) as f:
            saved = json.load(f)
        expect(saved["api_url"] == second.url and saved["api_key"] is None, f"settings.json: {saved}")

    def pane_sizes():
        return d.js("const r = (id) => document.getElementById(id).getBoundingClientRect();"
                    "return [r('bottom-panes').height, r('news-pane').width, r('pattern-pane').width]")

    def resized_panes_are_saved():
        height, news, pattern = pane_sizes()
        d.drag("#resize-handle-h", 0, -120)
        d.drag("#resize-handle-v", 150, 0)
        state["sizes"] = sizes = pane_sizes()
        expect(close(sizes, [height + 120, news - 150, pattern + 150]),
               f"sizes {sizes} after dragging from {[height, news, pattern]}")

        ratio = sizes[2] / (sizes[1] + sizes[2])

        def saved():
            # Each drag saves both sizes: the file holds the second drag's once its save is done.
            with open(os.path.join(stack.app_dir, "settings.json")) as f:
                s = json.load(f)
            return (s["bottom_panes_height"] == round(sizes[0]) and s["pattern_pane_ratio"] is not None and
                    abs(s["pattern_pane_ratio"] - ratio) < 1e-3 and s)

        s = wait_for(saved, 20, f"the pane sizes {round(sizes[0])} px and {ratio:.4f} in settings.json")
        expect(s["api_url"] == second.url and s["api_key"] is None, f"the layout save lost the address: {s}")

    def ctrl_w_closes_and_a_restart_brings_key_and_sizes_back():
        before = second.stats()
        d.click("header h1")
        d.close_window("w")
        stack.start_program()
        dismiss_tip()
        settings = stack.value("get_settings")
        expect(settings["api_key"] == NEW_KEY and settings["api_url"] == second.url,
               f"after the restart: api_url {settings['api_url']}, key "
               f"{'right' if settings['api_key'] == NEW_KEY else 'wrong'}")
        expect(close(pane_sizes(), state["sizes"]), f"pane sizes {pane_sizes()}, saved {state['sizes']}")

        def reconnected():
            now = second.stats()
            return all(now[s]["connections_opened"] == before[s]["connections_opened"] + 1 and
                       now[s]["connections_open"] == 1 and now[s]["auth_failures"] == 0 for s in STREAMS)

        wait_for(reconnected, 30, "the streams to reconnect with the stored key")
        # A generated alert is the model of the alerts sent below.
        alert = stack.generated_alert(second)
        state["template"] = dict(alert, has_breaking_news=False, tier="B", tier_display="B")
        send_alerts("AAPL", "MSFT", "TSLA", "MSFT")
        wait_for(lambda: len(rows("MSFT")) == 2 and rows("AAPL"), 20, "the sent alerts in the table")

    def context_menu_adds_and_removes_the_pattern_watchlist():
        d.right_click("#alert-tbody tr.alert-row-1[data-symbol='AAPL']")
        wait_for(lambda: d.visible("#ctx-add-pattern"), 10, "the context menu")
        expect(not d.visible("#ctx-remove-pattern"), "Remove is offered for a symbol without patterns")
        d.click("#ctx-add-pattern")
        wait_for(lambda: "AAPL" in second.stats()["watchlist"], 20, "AAPL on the server's watchlist")
        wait_for(lambda: not d.visible("#context-menu"), 10, "the menu to close")
        # The pattern stream brings a pattern of the watched symbol; the menu then offers removal.
        pattern = {"symbol": "AAPL", "pattern_type": "bull_flag", "direction": "long", "entry_price": 190.5,
                   "stop_loss": 188.0, "target": 195.0, "tier": "a", "confidence": 0.8, "timestamp": TS,
                   "timeframe": "5m", "notes": None}
        start = stack.event_count()
        stack.record_events(["new-pattern"])
        expect(second.send("patterns", {"type": "Pattern", "data": pattern}) == 1, "the pattern stream is not open")
        stack.wait_events(lambda ev: any(e[0] == "new-pattern" for e in ev), 20, "the pattern", start)
        d.right_click("#alert-tbody tr.alert-row-1[data-symbol='AAPL']")
        wait_for(lambda: d.visible("#ctx-remove-pattern"), 10, "Remove from Pattern Watchlist")
        expect(not d.visible("#ctx-add-pattern"), "Add is offered for a symbol with a pattern")
        d.click("#ctx-remove-pattern")
        wait_for(lambda: "AAPL" not in second.stats()["watchlist"], 20, "AAPL off the server's watchlist")
        recent = [(r["method"], r["status"], r["has_api_key"]) for r in second.stats()["http"]["recent"]
                  if r["target"] == "/api/watchlist/symbols/patterns"]
        expect(recent[-2:] == [("POST", 200, True), ("DELETE", 200, True)], f"watchlist requests {recent}")

    def muting_hides_the_rows_and_strikes_the_symbol_through():
        d.right_click("#alert-tbody tr.alert-row-1[data-symbol='MSFT']")
        wait_for(lambda: d.visible("#ctx-mute"), 10, "the context menu")
        expect(d.text("#ctx-mute") == "Mute Symbol", f"mute entry {d.text('#ctx-mute')!r}")
        d.click("#ctx-mute")
        wait_for(lambda: not rows("MSFT"), 10, "the muted symbol's rows to go")
        entry = "#symbol-list .symbol-item[data-symbol='MSFT']"
        look = d.js("const e = document.querySelector(arguments[0]);"
                    "return e && [e.classList.contains('muted'), getComputedStyle(e).textDecorationLine,"
                    " e.querySelector('.symbol-count').textContent]", entry)
        expect(look == [True, "line-through", "2"], f"muted entry {look}")
        expect(d.text("#unmute-all-btn") == "Unmute (1)", f"unmute button {d.text('#unmute-all-btn')!r}")
        expect(rows("AAPL") and rows("TSLA"), "other symbols went too")

    def space_pauses_and_resumes_with_the_buffered_alerts_on_top():
        # Driven step by step on conditions: each alert is sent through the server's control endpoint and
        # the next step waits until the page has it, whatever the stream's and the machine's pace.
        d.click("header h1")
        focus = d.js("return document.activeElement && document.activeElement.tagName")
        expect(focus in (None, "BODY", "HTML"), f"the keys would go to the focused {focus}")
        top = rows()[:3]
        d.keys(" ")
        wait_for(lambda: d.text("#pause-btn") == "Resume (0)", 20, "the pause")
        for n, symbol in enumerate(("NVDA", "AMD", "SPY"), 1):
            start = stack.event_count()
            send_alerts(symbol)
            stack.wait_events(lambda ev: any(e[0] == "new-alert" and e[1]["symbol"] == symbol for e in ev), 30,
                              f"the page to receive {symbol}", start)
            wait_for(lambda: d.text("#pause-btn") == f"Resume ({n})", 20, f"{n} buffered alerts")
        expect(rows()[:3] == top, f"the table changed while paused: {rows()[:3]}")
        d.keys(" ")
        wait_for(lambda: d.text("#pause-btn") == "Pause", 20, "the resume")
        # The resume renders the table at once: no wait here.
        expect(rows()[:3] == ["SPY", "AMD", "NVDA"], f"after the resume the table begins with {rows()[:6]}")

    def g_groups_the_table():
        d.keys("g")
        wait_for(lambda: d.js("return document.getElementById('group-alerts').checked &&"
                              " document.getElementById('alert-tbody').classList.contains('grouped-view')"), 10,
                 "the grouped view")
        d.keys("G")
        wait_for(lambda: not d.js("return document.getElementById('group-alerts').checked"), 10, "the plain view")

    def escape_closes_dossier_then_article_then_toggles_the_dialog():
        d.click("#alert-tbody tr.alert-row-1[data-symbol='AAPL']")
        wait_for(lambda: d.js("return !document.getElementById('dossier-panel').classList.contains('hidden')"), 10,
                 "the dossier")
        wait_for(lambda: d.js("return document.querySelectorAll('#dossier-news .dossier-news-item').length > 0"), 20,
                 "the dossier's news history")
        d.click("#dossier-news .dossier-news-item")
        wait_for(lambda: d.visible("#news-modal-content"), 20, "the article view")
        d.click("#dossier-symbol-title")
        open_now = "return [!document.getElementById('dossier-panel').classList.contains('hidden')," \
                   " !document.getElementById('news-modal').classList.contains('hidden')," \
                   " !document.getElementById('settings-modal').classList.contains('hidden')]"
        expect(d.js(open_now) == [True, True, False], f"open: {d.js(open_now)}")
        for after in ([False, True, False], [False, False, False], [False, False, True], [False, False, False]):
            d.keys("Escape")
            wait_for(lambda: d.js(open_now) == after, 10, f"{after} after Escape")

    def ctrl_w_writes_the_cache():
        d.click("header h1")
        d.close_window("W")
        cache = stack.read_cache()
        symbols = [r["symbol"] for r in cache]
        expect(symbols[:3] == ["SPY", "AMD", "NVDA"] and all(s in symbols for s in state["sent"]),
               f"alert_cache.json holds {symbols[:10]}")
        expect("Alert cache writer: final flush on shutdown" in stack.app_log(), "no final flush line")

    def key_only_in_the_keyring():
        forms = {NEW_KEY, urllib.parse.quote(NEW_KEY, safe=""), urllib.parse.quote_plus(NEW_KEY),
                 json.dumps(NEW_KEY)[1:-1]}
        log = stack.app_log()
        expect(not [f for f in forms if f in log], "the program's output contains the key")
        keyring_dir = os.path.join(stack.data_home, "keyrings")
        holders = []
        files = stack.files_written()
        for path in files:
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(form.encode() in data for form in forms):
                holders.append(path)
        outside = [p for p in holders if not p.startswith(keyring_dir + os.sep)]
        expect(not outside, f"files holding the key: {outside}")
        expect(any(p.startswith(stack.app_dir) for p in files), "no file of the program was examined")
        expect(stack.stored_key() == NEW_KEY, "the keyring lost the key")

    c.run("the settings dialog moves all three streams to a new address with a new key",
          settings_dialog_moves_all_three_streams)
    c.run("resized panes are saved", resized_panes_are_saved)
    c.run("Ctrl+W closes the window; a restart brings the key and the pane sizes back",
          ctrl_w_closes_and_a_restart_brings_key_and_sizes_back)
    c.run("the context menu adds to and removes from the pattern watchlist",
          context_menu_adds_and_removes_the_pattern_watchlist)
    c.run("muting hides the rows and strikes the symbol through", muting_hides_the_rows_and_strikes_the_symbol_through)
    c.run("Space pauses and resumes with the buffered alerts on top",
          space_pauses_and_resumes_with_the_buffered_alerts_on_top)
    c.run("G groups the table", g_groups_the_table)
    c.run("Escape closes the dossier, then the article view, then toggles the dialog",
          escape_closes_dossier_then_article_then_toggles_the_dialog)
    c.run("Ctrl+W closes the window and the cache is written", ctrl_w_writes_the_cache)
    c.run("the key is in no log line and no file but the keyring", key_only_in_the_keyring)


if __name__ == "__main__":
    sys.exit(main(checks, server_options=list(SILENT_STREAMS)))
