"""The fault matrix: the real program against a local alert server that misbehaves, and against local files,
a D-Bus session and a keyring that do. One row per fault. For each row the program stays up (the same
process), logs a clear line for the fault (asserted), recovers (a new connection where the stream had to be
given up, the same connection where the fault was only a bad message), keeps every good alert sent before
and after the fault (counted by name in get_alerts, and in alert_cache.json), writes no damaged file and
never logs the API key. For the floods the resident memory of the program and of its web process is printed
before and after (a generous bound only catches unbounded growth).

Rows that can share a program run do: the stream and HTTP faults one run, the local files a second (with
restarts of the program), no D-Bus session a third."""

import copy
import json
import os
import re
import secrets
import subprocess
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from test_web_process import web_processes
from harness import KEYRING_SERVICE, KEYRING_USER, SILENT_STREAMS, Checks, E2EError, Stack, expect, parse_args, \
    wait_for

KEY = "e2e-fault-" + secrets.token_hex(8)
STREAMS = ("alerts", "news", "patterns")
MAX_ALERTS = 1000
MIB = 1 << 20


# ---- the program's side

def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory(stack):
    """(program RSS, web process RSS) in MiB."""
    program = sum(rss_kib(p) for p in stack.program_pids())
    web = sum(rss_kib(p) for p in web_processes(stack))
    return program / 1024, web / 1024


class Program:
    """The running program of a stack: its process, its log since a mark, its alerts."""

    def __init__(self, stack):
        self.stack = stack
        self.pids = wait_for(lambda: stack.program_pids(), 20, "the program's process")
        self.mark = 0

    def alive(self):
        now = self.stack.program_pids()
        expect(now == self.pids, f"the program's process changed: {self.pids} -> {now}")

    def start_row(self):
        self.mark = len(self.stack.app_log())

    def log(self):
        return self.stack.app_log()[self.mark:]

    def wait_line(self, pattern, timeout=30, count=1):
        rx = re.compile(pattern)
        return wait_for(lambda: len(rx.findall(self.log())) >= count and rx.findall(self.log()), timeout,
                        f"the log line /{pattern}/")

    def no_key_logged(self):
        expect(KEY not in self.stack.app_log(), "the API key is in the program's log")

    def symbols(self):
        return [row["symbol"] for row in self.stack.value("get_alerts")]

    def cache_is_sound(self, path):
        """alert_cache.json, when it is there as a file, is a whole JSON array of rows; no temporary file is
        left beside it."""
        left = [n for n in os.listdir(os.path.dirname(path)) if n.startswith("alert_cache.json.")]
        expect(not left, f"files left beside the cache: {left}")
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            data = f.read()
        try:
            rows = json.loads(data)
        except ValueError as e:
            raise AssertionError(f"alert_cache.json is damaged ({len(data)} bytes): {e}") from None
        expect(isinstance(rows, list) and all(isinstance(r, dict) and isinstance(r.get("symbol"), str) for r in rows),
               "alert_cache.json is not an array of alert rows")
        return [r["symbol"] for r in rows]

    def cache_symbols(self, path):
        """For waits: the cache's names, or None while it is missing or not (yet) sound."""
        try:
            return self.cache_is_sound(path)
        except AssertionError:
            return None


def alert_template(stack, server):
    """One generated alert row, taken from the program (the model of the named alerts sent by the rows)."""
    for _ in range(8):
        server.control("POST", "/control/emit", stream="alerts", count=1)
        try:
            rows = wait_for(lambda: stack.value("get_alerts"), 10, "a generated alert")
        except E2EError:
            continue
        row = copy.deepcopy(rows[0])
        stack.value("clear_alerts")
        return row
    raise E2EError("no generated alert arrived")


class Alerts:
    """Named alerts sent through the server's control endpoint, and the count the program must hold."""

    def __init__(self, stack, program, template, server=None):
        self.stack, self.program, self.template = stack, program, template
        self.server = server or stack.server
        self.sent = []       # every named alert sent, in order
        self.expected = 0    # rows the program must hold (None: at max_alerts after a flood)
        self.serial = 0

    def send(self, tag, n=3):
        names = []
        for _ in range(n):
            self.serial += 1
            name = f"{tag}{self.serial:04d}"
            row = dict(self.template, symbol=name)
            wait_for(lambda: self.server.send("alerts", {"type": "Alert", "data": row}) == 1, 30,
                     "the alert stream to be connected")
            names.append(name)
        self.sent += names
        self.add(n)
        return names

    def add(self, n):
        if self.expected is not None:
            self.expected += n

    def held(self, names, timeout=30):
        """Waits until the program holds every name; then checks the count of rows."""
        got = wait_for(lambda: (lambda s: set(names) <= set(s) and s)(self.program.symbols()), timeout,
                       f"the alerts {names[0]}..{names[-1]} in get_alerts")
        want = MAX_ALERTS if self.expected is None else self.expected
        expect(len(got) == want, f"get_alerts holds {len(got)} rows, expected {want}")
        return got


# ---- rows against the server

def stream_connected(stack, stream):
    if stream == "alerts":
        return stack.value("get_connection_status")["connected"]
    if stream == "news":
        return stack.value("get_news_connection_status")
    return stack.value("get_pattern_connection_status")


# name, rule, line the alert stream logs, whether the streams must reconnect, seconds the fault stays when no
# line is awaited, good alerts the fault itself delivers
STREAM_ROWS = [
    ("invalid JSON", "alerts:malformed=50", r"ws_consumer: Failed to parse WebSocket message", False, 0, 0),
    ("binary frame", "streams:binary=50", None, False, 2, 0),
    ("invalid UTF-8", "streams:bad-utf8=50", r"ws_consumer: WebSocket error: WebSocket receive error: .*", True, 0, 0),
    ("wrong field types", "streams:wrong-type=50", r"ws_consumer: Failed to parse WebSocket message", False, 0, 0),
    ("64 MiB frame", "streams:oversized=0,67108864",
     r"ws_consumer: WebSocket error: WebSocket receive error: message too big", True, 0, 0),
    ("frame header of 2^62 bytes", "streams:huge-header=0",
     r"ws_consumer: WebSocket error: WebSocket receive error: message too big", True, 0, 0),
    ("10,000 fragments", "streams:fragments=0,10000", None, False, 0, 1),
    ("close in the middle of a frame", "streams:cut-frame=0", r"ws_consumer: WebSocket error: WebSocket stream ended",
     True, 0, 0),
    ("upgrade never answered", "streams:slow=600000", r"ws_consumer: WebSocket error: .*timed out", True, 0, 0),
]


def run_stream_row(stack, program, alerts, index, row):
    name, rule, line, reconnect, hold, delivered = row
    server = stack.server
    streams = STREAMS if rule.startswith("streams:") else ("alerts",)
    before = alerts.send(f"B{index}-")
    alerts.held(before)
    program.start_row()
    opened = {s: server.stats()[s]["connections_opened"] for s in STREAMS}
    server.control("POST", "/control/fault", rule)
    fault = rule.split(":", 1)[1].split("=", 1)[0]
    if fault == "slow":
        # The fault holds new handshakes: the open connections are dropped, and the next attempts hang.
        for s in streams:
            server.control("POST", "/control/drop", stream=s)
    if fault == "fragments":
        alerts.add(delivered)
        wait_for(lambda: len(program.symbols()) >= alerts.expected, 30, "the fragmented alert")
    if line:
        program.wait_line(line, timeout=40)
    elif hold:
        time.sleep(hold)
    if reconnect:
        # Every stream the fault reached has lost its connection before the fault is lifted.
        wait_for(lambda: (lambda st: all(st[s]["connections_open"] == 0 for s in streams))(server.stats()), 30,
                 "the connections to end")
    server.control("DELETE", "/control/fault", stream="alerts", name=fault)
    for s in ("news", "patterns"):
        server.control("DELETE", "/control/fault", stream=s, name=fault)
    if reconnect:
        def reconnected():
            stats = server.stats()
            return all(stats[s]["connections_opened"] > opened[s] and stats[s]["connections_open"] == 1
                       for s in streams) and all(stream_connected(stack, s) for s in streams)
        wait_for(reconnected, 60, "a new connection of " + ", ".join(streams))
    else:
        stats = server.stats()
        expect(all(stats[s]["connections_opened"] == opened[s] and stats[s]["connections_open"] == 1
                   for s in STREAMS), f"a stream was reconnected: {opened} -> {stats}")
        bad = [l for l in program.log().splitlines() if re.search(r"\bERROR\b", l)]
        expect(not bad, f"error lines: {bad[:3]}")
    after = alerts.send(f"A{index}-")
    alerts.held(before + after)
    program.alive()
    program.no_key_logged()
    program.cache_is_sound(os.path.join(stack.app_dir, "alert_cache.json"))
    lines = [l for l in program.log().splitlines() if line and re.search(line, l)]
    print(f"  {name}: {len(lines)} line(s) like {lines[0][lines[0].find(' ', 30) + 1:][:110]!r}" if lines else
          f"  {name}: no error line; the stream kept its connection")


def run_flood(stack, program, alerts, rule, what, settle, fills=False):
    """A flood on the alert stream: the connection stays, the program keeps up, memory is printed."""
    server = stack.server
    before = alerts.send("FB-")
    alerts.held(before)
    program.start_row()
    opened = server.stats()["alerts"]["connections_opened"]
    sent0 = server.stats()["alerts"]["messages_sent"]
    mem0 = memory(stack)
    server.control("POST", "/control/fault", rule)
    settle()
    server.control("DELETE", "/control/fault", stream="alerts", name=rule.split(":")[1].split("=")[0])
    if fills:
        alerts.expected = None  # the list holds max_alerts rows from now on
    mem1 = memory(stack)
    after = alerts.send("FA-")
    alerts.held(after if alerts.expected is None else before + after, timeout=180)
    mem2 = memory(stack)
    stats = server.stats()["alerts"]
    expect(stats["connections_opened"] == opened and stats["connections_open"] == 1,
           f"the alert stream was reconnected: {stats['connections_opened'] - opened} new connections")
    program.alive()
    program.no_key_logged()
    print(f"  {what}: {stats['messages_sent'] - sent0} messages sent; program RSS {mem0[0]:.0f} -> {mem1[0]:.0f} -> "
          f"{mem2[0]:.0f} MiB, web process RSS {mem0[1]:.0f} -> {mem1[1]:.0f} -> {mem2[1]:.0f} MiB "
          "(before, at the end of the flood, after the last alert)")
    # A sanity bound against unbounded growth only: the list is trimmed to max_alerts.
    expect(mem2[0] < mem0[0] + 1024, f"the program grew by {mem2[0] - mem0[0]:.0f} MiB")
    return before, after


class Recorder:
    """A plain HTTP server on another loopback port (another origin) that records what reaches it."""

    def __init__(self):
        self.requests = []
        recorder = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                recorder.requests.append((self.path, dict(self.headers)))
                body = b'{"symbol":"AAPL","company_name":"Elsewhere Inc."}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def profile(stack):
    return stack.invoke("fetch_symbol_profile", {"symbol": "AAPL"})


def run_http_row(stack, program, rule, error, what, recorder=None):
    server = stack.server
    program.start_row()
    expect(profile(stack)["ok"], "the query fails before the fault")
    server.control("POST", "/control/fault", rule)
    mem0 = memory(stack)
    r = profile(stack)
    mem1 = memory(stack)
    server.control("DELETE", "/control/fault", stream="http")
    expect(not r["ok"], f"{what}: the query succeeded: {str(r)[:200]}")
    text = r["error"] if isinstance(r["error"], str) else json.dumps(r["error"])
    expect(re.search(error, text), f"{what}: error {text[:300]!r}")
    expect(KEY not in text, "the error shows the key")
    program.wait_line(r"Fetching symbol profile from: ")
    again = profile(stack)
    expect(again["ok"] and again["value"]["company_name"] == "Apple Inc.", f"no recovery: {str(again)[:200]}")
    if recorder:
        expect(not recorder.requests, f"the other origin was asked: {recorder.requests}")
    program.alive()
    program.no_key_logged()
    extra = f"; program RSS {mem0[0]:.0f} -> {mem1[0]:.0f} MiB" if "50 MB" in what else ""
    print(f"  {what}: {text[:140]!r}{extra}")


def server_checks(stack, c):
    program = Program(stack)
    wait_for(lambda: all(stream_connected(stack, s) for s in STREAMS), 30, "the three streams")
    template = alert_template(stack, stack.server)
    alerts = Alerts(stack, program, template)
    cache = os.path.join(stack.app_dir, "alert_cache.json")

    for index, row in enumerate(STREAM_ROWS):
        c.run(f"stream: {row[0]}", lambda: run_stream_row(stack, program, alerts, index, row))

    def ping_flood():
        run_flood(stack, program, alerts, "alerts:ws-ping=1", "ping flood (a WebSocket ping every ms, 8 s)",
                  lambda: time.sleep(8))
        pongs = len(stack.server.stats()["alerts"]["ws_pongs"])  # the server keeps the first 1000
        expect(pongs > 100, f"only {pongs} pongs came back")
        print(f"  ping flood: {pongs}{'+' if pongs >= 1000 else ''} pongs came back")
        expect(program.log().count("Received WS ping, sending WS pong") >= pongs, "pings answered without a line")

    def alert_flood():
        server = stack.server
        state = {}

        def settle():
            # The flood is over when the server has written it all (the client reads at its own pace).
            wait_for(lambda: "flood over" in open(os.path.join(stack.artifacts, "alert-server-0.log"),
                                                 errors="replace").read().split("flood of")[-1], 120,
                     "the end of the flood")
            state["sent"] = server.stats()["alerts"]["messages_sent"]

        _, after = run_flood(stack, program, alerts, "alerts:flood=10000,20000",
                             "alert flood (20,000 a second for 10 s)", settle, fills=True)
        # Every alert the flood held back is in the list before the named ones after it.
        rows = stack.value("get_alerts")
        expect([r["symbol"] for r in rows[:len(after)]] == list(reversed(after)), "the newest rows are not the "
               "alerts sent after the flood")
        wait_for(lambda: (program.cache_symbols(cache) or [None])[0] == after[-1], 30,
                 "the cache to hold the alerts after the flood")

    c.run("stream: ping flood", ping_flood)
    c.run("stream: alert flood", alert_flood)

    recorder = Recorder()
    try:
        for rule, error, what, rec in (
                ("http:refuse=500,52428800", r"500|larger than", "HTTP 500 with a 50 MB body", None),
                ("http:slow=12000", r"(?i)time", "an answer after the 10 s limit", None),
                (f"http:redirect={recorder.url}", r"redirect to another origin refused", "a redirect to another "
                 "origin", recorder),
                ("http:bad-json", r"(?i)json|pars|decod", "malformed JSON", None),
                ("http:not-json", r"(?i)json|pars|decod", "a body that is not JSON", None)):
            c.run(f"http: {what}", lambda: run_http_row(stack, program, rule, error, what, rec))
    finally:
        recorder.close()

    def everything_kept():
        # Every named alert sent since the flood is held, and the cache is a sound file.
        wait_for(lambda: program.cache_symbols(cache), 30, "alert_cache.json")
        program.alive()
        program.no_key_logged()
        holders = []
        for path in stack.files_written():
            try:
                with open(path, "rb") as f:
                    if KEY.encode() in f.read():
                        holders.append(path)
            except OSError:
                pass
        keyring = os.path.join(stack.data_home, "keyrings") + os.sep
        expect(all(p.startswith(keyring) for p in holders), f"files holding the key: {holders}")

    c.run("server run: the key in no file, the cache sound", everything_kept)


# ---- rows on local files, D-Bus and the keyring

GARBAGE = b"\x00\xff[{\"symbol\": garbage \x89PNG\r\n" * 1000


def big_cache_text(template):
    row = json.dumps(template, separators=(",", ":"))
    n = (100 * MIB) // (len(row) + 1) + 1
    return ("[" + ",".join([row] * n) + "]").encode()


def file_checks(stack, c):
    cache = os.path.join(stack.app_dir, "alert_cache.json")
    settings_path = os.path.join(stack.app_dir, "settings.json")
    state = {}

    def start(expect_line):
        stack.start_program()
        program = Program(stack)
        program.wait_line(expect_line)
        program.alive()
        state["program"] = program
        return program

    def send_and_flush(program, tag, template, count=3):
        if state.get("alerts_of") is not program:
            state["alerts_of"], state["alerts"] = program, Alerts(stack, program, template)
        alerts = state["alerts"]
        names = alerts.send(tag, count)
        alerts.held(names)
        return names

    def template_run():
        # A first run with an empty folder gives the model alert.
        program = start(r"Starting Alert Monitor GUI")
        state["template"] = alert_template(stack, stack.server)
        stack.close_program()

    def cache_row(content, line, what):
        def check():
            if isinstance(content, bytes):
                with open(cache, "wb") as f:
                    f.write(content)
            else:
                content()
            mem = None
            program = start(line)
            if what == "100 MB":
                mem = memory(stack)
            expect(program.symbols() == [], "rows from the damaged cache")
            names = send_and_flush(program, "C", state["template"])
            if what == "a folder":
                program.wait_line(r"WARN.*Failed to write alert cache: ", timeout=30)
                expect(os.path.isdir(cache) and os.listdir(cache) == ["keep.txt"], "the folder was changed")
                expect(stack.invoke("clear_alerts")["ok"], "clear_alerts failed")
                expect(os.path.isdir(cache) and os.listdir(cache) == ["keep.txt"], "clear_alerts changed the folder")
            else:
                wait_for(lambda: program.cache_symbols(cache) == list(reversed(names)), 30,
                         "the cache file to be written anew")
            program.no_key_logged()
            stack.close_program()
            if what != "a folder":
                expect(program.cache_is_sound(cache) == list(reversed(names)), "the final flush lost alerts")
            extra = f"; program RSS {mem[0]:.0f} MiB after loading it" if mem else ""
            lines = re.findall(line, program.log())
            print(f"  cache file {what}: {lines[0][:140]!r}{extra}")
        return check

    def make_folder():
        os.remove(cache) if os.path.isfile(cache) else None
        os.makedirs(cache)
        with open(os.path.join(cache, "keep.txt"), "w") as f:
            f.write("a user's file\n")

    def unwritable_settings_folder():
        import shutil
        shutil.rmtree(cache, ignore_errors=True)
        program = start(r"Starting Alert Monitor GUI")
        with open(settings_path, "rb") as f:
            saved = f.read()
        lock_folder(stack.app_dir, True)
        try:
            r = stack.update_settings(audio_alerts=False)
            expect(not r["ok"], f"update_settings reported success: {r}")
            expect(isinstance(r["error"], str) and r["error"], f"no error text: {r}")
            state["locked_error"] = r["error"]
            with open(settings_path, "rb") as f:
                expect(f.read() == saved, "settings.json changed")
            names = send_and_flush(program, "S", state["template"])
            program.wait_line(r"WARN.*Failed to write alert cache: ", timeout=30)
            expect(not os.path.exists(cache), "a cache file appeared in the locked folder")
        finally:
            lock_folder(stack.app_dir, False)
        r = stack.update_settings(audio_alerts=False)
        expect(r["ok"], f"update_settings fails once the folder is writable: {r}")
        with open(settings_path) as f:
            expect(json.load(f)["audio_alerts"] is False, "the settings were not saved")
        more = send_and_flush(program, "T", state["template"])
        wait_for(lambda: program.cache_symbols(cache) == list(reversed(names + more)), 30, "the cache after unlocking")
        program.alive()
        program.no_key_logged()
        stack.close_program()
        print(f"  settings folder not writable: update_settings said {state['locked_error']!r}")

    def locked_keyring():
        # Filed as the program files it (its schema's name is one of the attributes it looks up).
        stored = stack.keyring("store", "--label=e2e", "xdg:schema", "com.quorvane.alert-monitor.ApiKey",
                               "service", KEYRING_SERVICE, "username", KEYRING_USER, stdin=KEY)
        expect(stored.returncode == 0, f"secret-tool store: {stored.stderr}")
        lock = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                               "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                               "array:objpath:/org/freedesktop/secrets/collection/login"],
                              env=stack.base_env(), capture_output=True, text=True, timeout=20)
        expect(lock.returncode == 0, f"the keyring could not be locked: {lock.stderr}")
        # The program starts on a server that wants the key it cannot read.
        keyed = stack.start_server("--api-key", KEY, *SILENT_STREAMS)
        with open(settings_path) as f:
            settings = json.load(f)
        settings["api_url"] = keyed.url
        with open(settings_path, "w") as f:
            json.dump(settings, f)
        program = start(r"WARN.*Failed to read API key from keyring: the keyring is locked")
        # Unlocking takes the user at a prompt; the program keeps running without the key meanwhile.
        keyed_update(stack, keyed, program, "locked keyring")
        expect(stack.keyring("search", "service", KEYRING_SERVICE).returncode == 0, "the locked entry is gone")
        stack.close_program()

    def row(fn):
        # Each row ends with the program closed, also when it failed.
        def run():
            try:
                fn()
            finally:
                if stack.session:
                    stack.end_session()
                stack._kill_program()
                wait_for(lambda: not stack.program_pids(), 20, "the program to end")
        return run

    c.run("files: the first run", row(template_run))
    c.run("files: an alert cache file of garbage",
          row(cache_row(GARBAGE, r"WARN.*Corrupt alert cache at .*", "of garbage")))
    c.run("files: an alert cache file of 100 MB",
          row(cache_row(lambda: open(cache, "wb").write(big_cache_text(state["template"])),
                        r"WARN.*Corrupt alert cache at .*larger than.*", "100 MB")))
    c.run("files: the alert cache replaced by a folder",
          row(cache_row(make_folder, r"WARN.*Failed to read alert cache .*", "a folder")))
    c.run("files: a settings folder that cannot be written", row(unwritable_settings_folder))
    c.run("keyring: locked", row(locked_keyring))


def lock_folder(path, locked):
    """A folder nobody can write to: read-only for a user; immutable for root, whom permissions do not stop."""
    if os.geteuid() != 0:
        os.chmod(path, 0o555 if locked else 0o755)
        return
    subprocess.run(["chattr", "+i" if locked else "-i", path], check=True, timeout=10)


def keyed_update(stack, server, program, what):
    """With no secret store at hand, the program runs without the key (the server refuses it), and a new key
    that cannot be kept is refused whole, with a clear error: nothing changes, and the program goes on."""
    wait_for(lambda: server.stats()["alerts"]["auth_failures"] > 0, 30, "a refused stream")
    expect(not stack.value("get_connection_status")["connected"], "connected without a key")
    before = stack.value("get_settings")
    r = stack.update_settings(api_key=KEY, audio_alerts=not before["audio_alerts"])
    expect(not r["ok"], f"update_settings reported success although the key was not stored: {r}")
    text = r["error"] if isinstance(r["error"], str) else json.dumps(r["error"])
    expect(text.startswith("The API key could not be stored in the keyring: ") and KEY not in text,
           f"error text {text!r}")
    program.wait_line(r"WARN.*Failed to store API key in keyring: ")
    expect(stack.value("get_settings") == before, "the refused update changed the settings")
    program.alive()
    program.no_key_logged()
    print(f"  {what}: update_settings said {text!r}")


class NoBusStack(Stack):
    """A stack whose program finds no D-Bus session: the address points at a socket that does not exist."""

    def _start_bus(self):
        self.bus_address = "unix:path=" + os.path.join(self.tmp, "no-such-bus")


def no_bus_checks(stack, c):
    def no_bus():
        program = Program(stack)
        program.wait_line(r"WARN.*Failed to create keyring entry: ")
        keyed_update(stack, stack.server, program, "no D-Bus session")

    c.run("keyring: no D-Bus session", no_bus)


def main():
    args = parse_args()
    checks = Checks()
    started = time.monotonic()
    settings = {"max_alerts": MAX_ALERTS}
    runs = (
        ("server", Stack, dict(server_options=["--api-key", KEY, *SILENT_STREAMS], launch=True), server_checks,
         "key"),
        ("files", Stack, dict(server_options=list(SILENT_STREAMS), launch=False), file_checks, None),
        ("no-bus", NoBusStack, dict(server_options=["--api-key", KEY, *SILENT_STREAMS]), no_bus_checks, None),
    )
    base = args.artifacts
    only = os.environ.get("FAULT_MATRIX_RUNS")  # a comma-separated choice of runs, for working on one
    for name, cls, options, fn, key in runs:
        if only and name not in only.split(","):
            continue
        args.artifacts = os.path.join(base, name)
        t0 = time.monotonic()
        try:
            with cls(args, settings, **options) as stack:
                if not options.get("launch", True):
                    stack._start_driver()
                elif key:
                    wait_for(lambda: stack.program_pids(), 20, "the program")
                    r = stack.update_settings(api_key=KEY)
                    expect(r["ok"], f"update_settings with the key: {r}")
                fn(stack, checks)
        except (E2EError, AssertionError) as e:
            checks.failures.append(f"{name} set-up")
            print(f"FAIL {name} run: {e}")
            traceback.print_exc()
        print(f"  ({name} run: {time.monotonic() - t0:.0f} s)", flush=True)
    print(f"fault matrix: {time.monotonic() - started:.0f} s")
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
