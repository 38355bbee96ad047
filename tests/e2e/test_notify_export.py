"""Desktop notifications of tier A alerts and the export of the alert log, in the real program.

Notifications: the program runs on the test's own session bus beside a fake org.freedesktop.Notifications
service (fake_notifications.py) that records every Notify call. The window's X focus is moved away and back
with XSetInputFocus (there is no window manager). Checked: a tier A alert while unfocused notifies once and
marks the window urgent; a burst of 50 stays within one per symbol per 30 s and one per second; a click on a
notification presents the window; nothing is notified while the window has the focus or while the setting is
off (each such check ends with a marker alert that must notify, so that "nothing" was really waited for).

Export: the file chooser is answered through the test build's answer file. Checked: the rows shown (filters
applied, table order) under the table's headers, raw numbers, local ISO times, commas and quotes quoted, the
old file replaced whole with nothing left beside it, and failures (an unwritable folder, a target that is a
folder) reported to the page in its message box."""

import ctypes
import ctypes.util
import json
import math
import os
import subprocess
import sys
import time

from harness import SILENT_STREAMS, Checks, E2EError, Stack, expect, parse_args, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = "Time,Type,Symbol,Price,30s Vol,Float,R/S,Tier\r\n"


def alert(symbol, tier="A", price=12.345, ts="2025-03-04T14:31:05Z", **extra):
    row = {"timestamp": ts, "symbol": symbol, "alert_type": "hod_break", "alert_type_code": "H",
           "alert_type_display": "HOD Break", "price": price, "move_amount": 0.5, "move_percent": 4.2,
           "volume": 150000, "volume_display": "150K", "volume_ratio": 2.5, "tier": tier, "tier_display": tier,
           "details": "New high of day", "recommendation": "TAKE", "confidence_score": 0.8, "reasoning": []}
    row.update(extra)
    return {"type": "Alert", "data": row}


def gi_python():
    """A Python with PyGObject for the fake service (Debian's python3-gi lives in the system Python)."""
    for candidate in ("/usr/bin/python3", sys.executable):
        if os.path.exists(candidate) and subprocess.run(
                [candidate, "-c", "import gi; gi.require_version('Gio', '2.0'); from gi.repository import Gio"],
                capture_output=True).returncode == 0:
            return candidate
    raise E2EError("no Python with PyGObject (install python3-gi: scripts/install-deps.sh)")


class X11:
    """Moves the X input focus (no window manager runs on the private display) and reads the urgency hint."""

    class WMHints(ctypes.Structure):
        _fields_ = [("flags", ctypes.c_long)]

    def __init__(self, display):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.lib.XGetWMHints.restype = ctypes.POINTER(self.WMHints)
        self.lib.XGetWMHints.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XFree.argtypes = [ctypes.c_void_p]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.dpy = self.lib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise E2EError(f"cannot open display {display}")

    def focus(self, window):
        """Gives the input focus to `window` (0: to no window)."""
        self.lib.XSetInputFocus(self.dpy, window, 2 if window else 0, 0)  # RevertToParent / RevertToNone
        self.lib.XSync(self.dpy, 0)

    def urgent(self, window):
        hints = self.lib.XGetWMHints(self.dpy, window)
        if not hints:
            return False
        flags = hints.contents.flags
        self.lib.XFree(hints)
        return bool(flags & (1 << 8))  # XUrgencyHint


class NotifyStack(Stack):
    """The standard stack, with the export chooser's answer file and a fixed time zone for the program."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.answer_file = os.path.join(self.tmp, "export-answer.txt")
        self.notify_log = os.path.join(self.tmp, "notify.jsonl")
        self.click_file = os.path.join(self.tmp, "click.txt")

    def program_env(self):
        env = super().program_env()
        env.update({"QUORVANE_TEST_EXPORT_ANSWER": self.answer_file, "TZ": "America/New_York"})
        return env


def checks(stack, c, args):
    server = stack.server
    service = subprocess.Popen([gi_python(), os.path.join(HERE, "fake_notifications.py"), "--log", stack.notify_log,
                                "--click", stack.click_file], stdout=subprocess.PIPE, env=stack.base_env(),
                               stderr=open(os.path.join(stack.artifacts, "fake-notifications.log"), "wb"))
    stack.procs.append(service)
    ready = service.stdout.readline().decode().strip()
    if ready != "READY":
        raise E2EError(f"the fake notification service did not start: {ready!r}")
    stack._start_driver()
    stack.start_program()
    x = X11(stack.display)
    window = int(next(line.split()[0] for line in subprocess.run(
        ["xwininfo", "-root", "-tree", "-display", stack.display], capture_output=True, text=True).stdout.splitlines()
        if '"quorvane Monitor v' in line), 16)
    stack.record_events(["new-alert"])
    wait_for(lambda: server.stats()["alerts"]["connections_open"] == 1, 30, "the alert stream")

    def notes():
        try:
            with open(stack.notify_log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def summaries(symbol):
        return [n for n in notes() if n["summary"] == f"{symbol} \u00b7 HOD Break"]

    def send(*symbols, tier="A"):
        start = stack.event_count()
        for s in symbols:
            expect(server.send("alerts", alert(s, tier)) == 1, "the alert stream is not connected")
        stack.wait_events(lambda ev: len(ev) >= len(symbols), 30, f"the page to get {len(symbols)} alerts", start)

    def marker(name):
        """An alert that must notify (the window unfocused, a second after the last notification): everything
        sent before it has been through the notifier when its notification arrives."""
        x.focus(0)
        time.sleep(1.1)
        send(name)
        wait_for(lambda: summaries(name), 20, f"the notification of {name}")

    def tier_a_while_unfocused_notifies_once():
        x.focus(0)
        send("ALPHA", "BETA", tier="B")  # ALPHA tier B first: only tier A notifies
        send("ALPHA")
        got = wait_for(lambda: summaries("ALPHA"), 20, "the notification of ALPHA")
        expect(len(got) == 1, f"ALPHA notified {len(got)} times")
        n = got[0]
        expect(n["body"] == "$12.35\nNew high of day", f"body {n['body']!r}")
        expect("default" in n["actions"], f"no default action (a click would do nothing): {n['actions']}")
        expect(not summaries("BETA"), "a tier B alert notified")
        wait_for(lambda: x.urgent(window), 10, "the urgency hint")

    def burst_of_fifty_stays_within_the_limits():
        time.sleep(1.1)
        before = len(notes())
        t0 = time.monotonic()
        symbols = ["ALPHA"] + [f"BURST{i % 9}" for i in range(49)]
        send(*symbols)
        marker("MARK1")
        elapsed = time.monotonic() - t0
        burst = [n for n in notes()[before:] if not n["summary"].startswith("MARK1")]
        names = [n["summary"].split(" ")[0] for n in burst]
        expect(len(burst) >= 1, "the burst notified nothing")
        expect("ALPHA" not in names, "ALPHA notified again within 30 s")
        expect(len(names) == len(set(names)), f"a symbol notified twice: {names}")
        expect(len(burst) <= math.ceil(elapsed) + 1, f"{len(burst)} notifications in {elapsed:.1f} s: {names}")

    def click_presents_the_window():
        expect(x.urgent(window), "the window is not marked urgent before the click")
        with open(stack.click_file, "w") as f:
            f.write(str(summaries("MARK1")[0]["id"]))
        wait_for(lambda: "A notification was clicked: presenting the window" in stack.app_log(), 20, "the click")
        wait_for(lambda: not x.urgent(window), 20, "the window to take the focus (urgency hint cleared)")

    def focus_stops_them():
        x.focus(window)
        wait_for(lambda: not x.urgent(window), 10, "the focus")
        send("FOCUSED")
        marker("MARK2")
        expect(not summaries("FOCUSED"), "an alert notified while the window had the focus")

    def setting_turns_them_off():
        r = stack.update_settings(desktop_notifications=False)
        expect(r["ok"], f"update_settings: {r}")
        with open(os.path.join(stack.app_dir, "settings.json")) as f:
            expect(json.load(f)["desktop_notifications"] is False, "the setting was not saved")
        x.focus(window)
        wait_for(lambda: not x.urgent(window), 10, "the focus")
        x.focus(0)
        time.sleep(1.1)
        send("OFF")
        r = stack.update_settings(desktop_notifications=True)
        expect(r["ok"], f"update_settings: {r}")
        marker("MARK3")
        expect(not summaries("OFF"), "an alert notified with the setting off")

    c.run("a tier A alert while unfocused notifies once and marks the window urgent",
          tier_a_while_unfocused_notifies_once)
    c.run("a burst of 50 notifies within one per symbol per 30 s and one per second", burst_of_fifty_stays_within_the_limits)
    c.run("a click on the notification presents the window", click_presents_the_window)
    c.run("nothing is notified while the window has the focus", focus_stops_them)
    c.run("the setting turns notifications off", setting_turns_them_off)

    # ---- export
    exports = os.path.join(stack.tmp, "exports")
    os.makedirs(exports)
    target = os.path.join(exports, "alerts.csv")

    def answer(path):
        with open(stack.answer_file, "w") as f:
            f.write(path + "\n")

    def export_by_key():
        stack.script("document.getElementById('export-btn').textContent = 'Export'; return null;")
        stack._request("POST", f"/session/{stack.session}/actions", {"actions": [{
            "type": "key", "id": "keyboard", "actions": [
                {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "e"},
                {"type": "keyUp", "value": "e"}, {"type": "keyUp", "value": "\ue009"}]}]})

    def export_writes_the_rows_shown():
        stack.script("document.getElementById('clear-btn').click(); return null;")
        wait_for(lambda: stack.script("return document.querySelectorAll('#alert-tbody tr.alert-row-1').length") == 0,
                 10, "the table to empty")
        start = stack.event_count()
        for msg in (alert("CHEAP", "A", 0.5, "2025-03-04T14:30:00.250Z", float_shares=8200000,
                          reverse_split_date="2024-11-20T00:00:00Z"),
                    alert('Q,"X"', "B", 12.375, "2025-03-04T14:31:00Z", alert_type="lod_break",
                          alert_type_code="L", alert_type_display="LOD Break"),
                    alert("TIERC", "C", 3.0, "2025-03-04T14:32:00Z"),
                    alert("DEAR", "B", 99.99, "2025-03-04T14:33:00Z")):
            server.send("alerts", msg)
        stack.wait_events(lambda ev: len(ev) >= 4, 30, "the four alerts", start)
        # Tier C off; sorted by price, ascending (the first click sorts descending).
        stack.script("document.querySelector('#filter-tier-c + span').click();"
                     "const th = document.querySelector('th[data-sort=\"price\"]'); th.click(); th.click();"
                     "return null;")
        with open(target, "w") as f:
            f.write("an older export, longer than the new one, that must not survive in part\n" * 50)
        answer(target)
        export_by_key()
        wait_for(lambda: stack.script("return document.getElementById('export-btn').textContent") == "Exported!",
                 20, "the export")
        with open(target, newline="") as f:
            text = f.read()
        expected = (HEADER +
                    "2025-03-04T09:30:00.250-05:00,HOD Break,CHEAP,0.5,150000,8200000,2024-11-19T19:00:00-05:00,A\r\n"
                    '2025-03-04T09:31:00-05:00,LOD Break,"Q,""X""",12.375,150000,,,B\r\n'
                    "2025-03-04T09:33:00-05:00,HOD Break,DEAR,99.99,150000,,,B\r\n")
        expect(text == expected, f"the file:\n{text!r}\nexpected:\n{expected!r}")
        expect(os.listdir(exports) == ["alerts.csv"], f"left beside the export: {os.listdir(exports)}")

    def failures_are_shown_to_the_page():
        cases = []
        if os.geteuid() != 0:
            locked = os.path.join(stack.tmp, "locked")
            os.makedirs(locked)
            os.chmod(locked, 0o555)
            cases.append((os.path.join(locked, "alerts.csv"), "Permission denied", locked))
        else:  # permissions do not bind root; sysfs refuses new files to everyone
            cases.append(("/sys/quorvane-export.csv", None, None))
        folder_target = os.path.join(exports, "a-folder.csv")
        os.makedirs(folder_target)
        cases.append((folder_target, "Is a directory", exports))
        for path, reason, folder in cases:
            before = sorted(os.listdir(folder)) if folder else None
            answer(path)
            stack.script("document.getElementById('export-btn').click(); return null;")
            text = wait_for(lambda: _alert_text(stack), 20, "the message box")
            stack._request("POST", f"/session/{stack.session}/alert/accept", {})
            expect(text.startswith(f"Failed to export alerts: Could not write {path}: "), f"message {text!r}")
            if reason:
                expect(text.endswith(reason), f"message {text!r}")
            if folder:
                expect(sorted(os.listdir(folder)) == before, f"{folder} changed: {os.listdir(folder)}")
        expect(stack.script("return document.getElementById('export-btn').textContent") == "Failed!",
               "the button does not show the failure")

    c.run("the export writes the rows shown, in table order, escaped, replacing the file whole",
          export_writes_the_rows_shown)
    c.run("an unwritable folder and a folder as target are reported to the page", failures_are_shown_to_the_page)


def _alert_text(stack):
    try:
        return stack._request("GET", f"/session/{stack.session}/alert/text")
    except E2EError:
        return None


def run():
    args = parse_args()
    c = Checks()
    try:
        with NotifyStack(args, server_options=list(SILENT_STREAMS), launch=False) as stack:
            checks(stack, c, args)
    except E2EError as e:
        print(f"FAIL set-up: {e}")
        return 1
    return c.finish()


if __name__ == "__main__":
    sys.exit(run())
