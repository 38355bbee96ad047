"""The page's web process dies (SIGKILL, as the out-of-memory killer would): the program stays up, logs the
death, and the page starts again with its state from the back end, its alert table back on the screen,
while a command of the dead page is still running. Three deaths within a minute stop the reloads and bring
up a dialog instead."""

import datetime
import os
import re
import signal
import subprocess
import sys
import time

from harness import SILENT_STREAMS, expect, main, wait_for

RELOAD_LINE = "The web process ended unexpectedly (it crashed); reloading the page"
GIVE_UP_LINE = "times within a minute; the page is not reloaded"
DIALOG_TITLE = "quorvane Monitor: the page stopped"
PAGE_SETTINGS_LINE = "get_settings called"
PAGE_START_LINE = "Fetched 20 recent news articles"  # the answer to the last query of the page's start-up


def children():
    """Parent pid to child pids, for every process of the machine."""
    tree = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(name))
    return tree


def web_processes(stack):
    """The WebKitWebProcess descendants of the program (through a sandbox launcher, if there is one)."""
    tree = children()
    found = []
    todo = list(stack.program_pids())
    while todo:
        pid = todo.pop()
        for child in tree.get(pid, []):
            todo.append(child)
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip().startswith("WebKitWebProces"):
                        found.append(child)
            except OSError:
                pass
    return found


def kill_web_process(stack):
    pids = wait_for(lambda: web_processes(stack), 10, "the web process")
    expect(len(pids) == 1, f"web processes: {pids}")
    os.kill(pids[0], signal.SIGKILL)
    return pids[0]


def log_times(stack, text):
    """The times (seconds since the epoch) of the program's log lines that contain `text`."""
    return [datetime.datetime.strptime(line[:26], "%Y-%m-%dT%H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp() for line in stack.app_log().splitlines() if text in line]


def table(stack):
    return stack.script("return [...document.querySelectorAll('#alert-tbody tr.alert-row-1')]"
                        ".map(r => r.dataset.symbol)")


class TableShot:
    """The pixels of the table's rows on the screen. The driver drops its session when the web process dies,
    so the reloaded page is seen on the screen: its table must look as before."""

    def __init__(self, stack):
        self.stack = stack
        title = [n for n in stack.window_names() if n.startswith("quorvane Monitor v")][0]
        info = subprocess.run(["xwininfo", "-name", title, "-display", stack.display], capture_output=True,
                              text=True, timeout=10).stdout
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        # The rows in view.
        r = stack.script(
            "const body = document.getElementById('alert-tbody'), t = body.getBoundingClientRect();"
            "const view = body.closest('div').getBoundingClientRect();"
            "return [t.left, t.top, Math.min(t.right, view.right), Math.min(t.bottom, view.bottom),"
            "        window.devicePixelRatio];")
        expect(r[4] == 1, f"device pixel ratio {r[4]}")
        left, top, right, bottom = (int(v) for v in r[:4])
        expect(right - left > 100 and bottom - top > 20, f"table rectangle {r}")
        self.geometry = f"{right - left}x{bottom - top}+{x + left}+{y + top}"

    def save(self, path, pixels):
        width, height = (int(v) for v in self.geometry.split("+")[0].split("x"))
        with open(path, "wb") as f:
            f.write(b"P6 %d %d 255\n" % (width, height) + pixels)

    @staticmethod
    def changed(a, b):
        """The share of pixels that differ visibly between two grabs."""
        if len(a) != len(b):
            return 1.0
        if a == b:
            return 0.0
        step = 3 * 7  # every seventh pixel is enough to tell a table from an empty one
        count = sum(1 for i in range(0, len(a) - 2, step) if max(abs(a[i + k] - b[i + k]) for k in range(3)) > 32)
        return count / len(range(0, len(a) - 2, step))

    def grab(self):
        return subprocess.run(["import", "-display", self.stack.display, "-window", "root", "-crop", self.geometry,
                               "rgb:-"], capture_output=True, timeout=30, check=True).stdout


def checks(stack, c, args):
    server = stack.server
    state = {}

    def app_log_count(text):
        return stack.app_log().count(text)

    def page_shows_the_alerts():
        wait_for(lambda: stack.value("get_connection_status")["connected"], 20, "the alert stream")
        # Generated messages are alerts, some preceded by their symbol's news context. One a second: the table
        # sorts by time, and rows of the same second may come in another order in the next page.
        for _ in range(30):
            if len(stack.value("get_alerts")) >= 6:
                break
            server.control("POST", "/control/emit", stream="alerts", count=1)
            time.sleep(1.1)
        expect(len(stack.value("get_alerts")) >= 6, "the alerts did not reach the back end")

        def settled_table():
            first = table(stack)
            time.sleep(0.3)
            return len(first) >= 6 and first == table(stack) and first

        wait_for(settled_table, 20, "the table")
        state["shot"] = shot = TableShot(stack)
        state["table"] = wait_for(lambda: (lambda a, b: shot.changed(a, b) < 0.01 and a)(shot.grab(), shot.grab()),
                                  10, "a still picture of the table")
        expect(len(set(state["table"][i:i + 3] for i in range(0, len(state["table"]), 3))) > 2,
               "the table shows nothing")
        # The old page hides its rows: from here on only a new page can show them again.
        stack.script("document.getElementById('alert-tbody').style.visibility = 'hidden'; return null;")
        wait_for(lambda: shot.changed(shot.grab(), state["table"]) > 0.05, 10, "the rows to be hidden")

    def killed_page_comes_back_with_its_table():
        # A query still running when its page dies: its answer goes nowhere, and the next page is unaffected.
        server.control("POST", "/control/fault", "http:slow=3000")
        stack.script("window.__QUORVANE__.invoke('fetch_recent_alerts', {}); return null;")
        time.sleep(0.5)  # let the call reach the back end before the page dies
        shot = state["shot"]
        kill_web_process(stack)
        killed = time.time()
        server.control("DELETE", "/control/fault")  # the new page's own queries answer at once
        # The reload starts the page from scratch. The new page has drawn its table when its start-up asks for
        # the settings (the step after the table), as the program's log tells to the millisecond; the screen then
        # shows the same rows as before. The time it took is printed as a figure, not asserted: on a loaded
        # machine it only measures the wait for a core.
        started = wait_for(lambda: [t for t in log_times(stack, PAGE_SETTINGS_LINE) if t > killed], 20,
                           "the new page's start-up")[0]
        print(f"the new page reached its table {started - killed:.1f} s after the kill", flush=True)
        try:
            wait_for(lambda: shot.changed(shot.grab(), state["table"]) < 0.01, 10, "the table on the screen")
        finally:
            shot.save(os.path.join(stack.artifacts, "table-before.ppm"), state["table"])
            shot.save(os.path.join(stack.artifacts, "table-after.ppm"), shot.grab())
        expect(app_log_count(RELOAD_LINE) == 1, "no log line for the death")

    def program_survives_the_late_answer_and_events_flow():
        time.sleep(3)  # the slow query of the dead page answers meanwhile
        expect(stack.program_pids(), "the program ended")
        server.control("POST", "/control/emit", stream="alerts", count=2)
        # A new alert goes on top: the rows move down.
        wait_for(lambda: state["shot"].changed(state["shot"].grab(), state["table"]) > 0.05, 20,
                 "new alerts in the reloaded page")
        complaints = [line for line in stack.app_log().splitlines()
                      if any(domain in line for domain in (" Gtk: ", " GLib-GObject: ", " GLib: ", "CRITICAL"))]
        expect(not complaints, f"GLib or GTK complained: {complaints}")

    def three_deaths_within_a_minute_bring_a_dialog():
        # The first death of this run may be less than a minute ago: kill until the dialog shows, at most 3.
        for _ in range(3):
            starts = app_log_count(PAGE_START_LINE)
            kill_web_process(stack)
            # The next kill waits for the new page's start-up (a web process killed while it is still being
            # launched is a failed launch, not a death of the page).
            seen = wait_for(lambda: ("dialog" if DIALOG_TITLE in stack.window_names() else
                                     "reload" if app_log_count(PAGE_START_LINE) > starts else None),
                            10, "a reload or the dialog")
            if seen == "dialog":
                break
        expect(DIALOG_TITLE in stack.window_names(), f"no dialog: {stack.window_names()}")
        log = stack.app_log()
        expect(log.count(GIVE_UP_LINE) == 1, "no log line for giving up")
        expect(log.count(RELOAD_LINE) in (2, 3), f"{log.count(RELOAD_LINE)} reloads")
        expect(not web_processes(stack), "the page was started again")
        expect(stack.program_pids(), "the program ended")

    c.run("the page shows the alerts", page_shows_the_alerts)
    c.run("a killed page comes back with its table", killed_page_comes_back_with_its_table)
    c.run("the program survives the old page's late answer and the new page gets events",
          program_survives_the_late_answer_and_events_flow)
    c.run("three deaths within a minute bring a dialog", three_deaths_within_a_minute_bring_a_dialog)


if __name__ == "__main__":
    sys.exit(main(checks, server_options=SILENT_STREAMS))
