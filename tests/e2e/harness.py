"""Runs the real quorvane Monitor for end-to-end checks.

The stack: one or more local alert servers on system-chosen loopback ports, a private X server (Xvfb,
display number chosen by the server itself), a private D-Bus session with an unlocked gnome-keyring (the
Secret Service that holds the API key), a private home folder (configuration, data, cache, runtime and
temporary folders of the run all live below it), a URL opener that only records what it was asked to open,
and WebKitWebDriver launching the program and driving its web view. Standard library only.
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

KEYRING_SERVICE = "quorvane-alert-monitor-gui"
KEYRING_USER = "api-key"
# Server options for tests that send every message themselves: no generated alerts, news or patterns.
SILENT_STREAMS = ("--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0")


class E2EError(Exception):
    pass


def parse_args(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--driver", required=True)
    p.add_argument("--xvfb", required=True)
    p.add_argument("--artifacts", required=True)
    p.add_argument("--version-text", default="0.9.352 (2a10eebe)")
    p.add_argument("--screenshot", action="store_true", help="save a screenshot of the screen at the end")
    return p.parse_known_args(argv)[0]


def read_line(stream, timeout):
    """First line of a pipe, waiting at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    data = b""
    fd = stream.fileno()
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        data += chunk
    if b"\n" not in data:
        raise E2EError(f"no line within {timeout}s (got {data!r})")
    return data.split(b"\n", 1)[0].decode()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what, interval=0.2):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = predicate()
            if last:
                return last
        except E2EError as e:
            last = e
        time.sleep(interval)
    raise E2EError(f"timed out after {timeout}s waiting for {what} (last: {last!r})")


def stop_process(proc, grace=5):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(grace)


def http_json(method, url, body=None, headers=None, timeout=15):
    """(status, decoded JSON or text) of one plain HTTP request."""
    data = body.encode() if isinstance(body, str) else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            status, raw = resp.status, resp.read()
    except urllib.error.HTTPError as e:
        status, raw = e.code, e.read()
    except (urllib.error.URLError, ConnectionError, socket.timeout) as e:
        raise E2EError(f"{method} {url}: {e}") from None
    text = raw.decode(errors="replace")
    try:
        return status, json.loads(text)
    except ValueError:
        return status, text


class AlertServer:
    """One local alert server (tools/alert-server) on a system-chosen loopback port."""

    def __init__(self, binary, log_path, *options):
        self.proc = subprocess.Popen([binary, "--port", "0", *options], stdout=subprocess.PIPE,
                                     stderr=open(log_path, "wb"))
        try:
            line = read_line(self.proc.stdout, 30)
        except E2EError:
            stop_process(self.proc)
            raise
        m = re.search(r"http=(\d+)", line)
        if not line.startswith("LISTENING") or not m:
            stop_process(self.proc)
            raise E2EError(f"unexpected first line of the alert server: {line!r}")
        self.port = int(m.group(1))
        self.url = f"http://127.0.0.1:{self.port}"

    def control(self, method, path, body=None, **params):
        query = ("?" + urllib.parse.urlencode(params)) if params else ""
        status, value = http_json(method, self.url + path + query, body)
        if status != 200:
            raise E2EError(f"{method} {path}{query}: {status} {value}")
        return value

    def stats(self):
        return self.control("GET", "/control/stats")

    def send(self, stream, message):
        """One text frame to every open connection of `stream`; the number of connections reached."""
        return self.control("POST", "/control/send", json.dumps(message), stream=stream)["connections"]

    def stop(self):
        stop_process(self.proc)


class Stack:
    def __init__(self, args, settings=None, server_options=(), cache_rows=None, launch=True):
        """`launch` False: the private desktop and the server only; the caller starts the program itself."""
        self.args = args
        self.launch = launch
        self.extra_settings = settings or {}
        self.server_options = list(server_options)
        self.cache_rows = cache_rows
        self.procs = []
        self.servers = []
        self.started = time.time()
        self.tmp = tempfile.mkdtemp(prefix="quorvane-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.config_home = os.path.join(self.home, ".config")
        self.data_home = os.path.join(self.home, ".local", "share")
        self.cache_home = os.path.join(self.home, ".cache")
        self.runtime_dir = os.path.join(self.tmp, "runtime")
        self.tmp_dir = os.path.join(self.tmp, "tmp")
        self.app_dir = os.path.join(self.config_home, "alert-monitor-gui")
        self.opened_log = os.path.join(self.tmp, "opened-urls.txt")
        for d in (self.config_home, self.data_home, self.cache_home, self.tmp_dir):
            os.makedirs(d)
        os.makedirs(self.runtime_dir, mode=0o700)
        self.artifacts = args.artifacts
        os.makedirs(self.artifacts, exist_ok=True)
        self.session = None
        self.bus = None
        self.bus_address = None
        self.display = None
        self.driver_url = None
        self.app_log_path = os.path.join(self.artifacts, "app.log")

    @property
    def server(self):
        return self.servers[0]

    @property
    def http_port(self):
        return self.server.port

    # ---- set-up and tear-down

    def __enter__(self):
        try:
            self.start_server(*self.server_options)
            self._write_settings()
            if self.cache_rows is not None:
                self.write_cache(self.cache_rows)
            self._install_opener()
            self._start_bus()
            self._start_xvfb()
            if self.launch:
                self._start_driver()
                self.start_program()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start_server(self, *options):
        """Starts one more alert server; the first one is the one settings.json points at."""
        n = len(self.servers)
        server = AlertServer(self.args.server, os.path.join(self.artifacts, f"alert-server-{n}.log"), *options)
        self.servers.append(server)
        return server

    def _write_settings(self):
        os.makedirs(self.app_dir, exist_ok=True)
        settings = {"min_tier": "C", "max_alerts": 1000, "audio_alerts": True, "api_url": self.server.url}
        settings.update(self.extra_settings)
        with open(os.path.join(self.app_dir, "settings.json"), "w") as f:
            json.dump(settings, f)

    def write_cache(self, rows):
        os.makedirs(self.app_dir, exist_ok=True)
        with open(os.path.join(self.app_dir, "alert_cache.json"), "w") as f:
            json.dump(rows, f, separators=(",", ":"))

    def read_cache(self):
        with open(os.path.join(self.app_dir, "alert_cache.json")) as f:
            return json.load(f)

    def _install_opener(self):
        """The default handler of http(s) addresses: a script that appends each address to a file."""
        script = os.path.join(self.tmp, "record-url.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_log}"\n')
        os.chmod(script, 0o755)
        apps = os.path.join(self.data_home, "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "e2e-record-url.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Record URL\n"
                    f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
        with open(os.path.join(self.config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=e2e-record-url.desktop\n"
                    "x-scheme-handler/https=e2e-record-url.desktop\n")

    def opened_urls(self):
        try:
            with open(self.opened_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def base_env(self):
        """The environment of everything started for the program: private home, bus and display."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("XDG_") and k not in ("WAYLAND_DISPLAY", "NO_COLOR", "DBUS_SESSION_BUS_ADDRESS",
                                                         "DISPLAY", "HOME", "TMPDIR", "BROWSER")}
        env.update({"HOME": self.home, "XDG_CONFIG_HOME": self.config_home, "XDG_DATA_HOME": self.data_home,
                    "XDG_CACHE_HOME": self.cache_home, "XDG_RUNTIME_DIR": self.runtime_dir, "TMPDIR": self.tmp_dir,
                    "NO_AT_BRIDGE": "1"})
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        if self.display:
            env["DISPLAY"] = self.display
        return env

    def _start_bus(self):
        """A private D-Bus session with gnome-keyring's Secret Service, unlocked with a throw-away password;
        it lives until its standard input closes."""
        script = ("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                  'echo "BUS $DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null')
        self.bus = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", script], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, env=self.base_env(),
                                    stderr=open(os.path.join(self.artifacts, "dbus.log"), "wb"))
        line = read_line(self.bus.stdout, 30)
        if not line.startswith("BUS unix:"):
            raise E2EError(f"no session bus: {line!r}")
        self.bus_address = line[4:]
        wait_for(lambda: self.keyring("search", "--all", "nothing", "here").returncode in (0, 1), 20,
                 "the Secret Service")

    def _stop_bus(self):
        if not self.bus:
            return
        try:
            self.bus.stdin.close()
            self.bus.wait(10)
        except (subprocess.TimeoutExpired, OSError):
            stop_process(self.bus)
        self.bus = None

    def keyring(self, *args, stdin=None):
        return subprocess.run(["secret-tool", *args], input=stdin, capture_output=True, text=True, timeout=20,
                              env=self.base_env())

    def stored_key(self):
        r = self.keyring("lookup", "service", KEYRING_SERVICE, "username", KEYRING_USER)
        return r.stdout if r.returncode == 0 else None

    def _start_xvfb(self):
        r, w = os.pipe()
        proc = subprocess.Popen([self.args.xvfb, "-displayfd", str(w), "-screen", "0", "1400x900x24",
                                 "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(self.artifacts, "xvfb.log"), "wb"))
        os.close(w)
        self.procs.append(proc)
        with os.fdopen(r, "rb") as pipe:
            self.display = ":" + read_line(pipe, 30).strip()

    def program_env(self):
        """The program's environment: the private desktop, no colour, software rendering on X11, and this
        stack's marker (to find its processes)."""
        env = self.base_env()
        env.update({"NO_COLOR": "1", "GDK_BACKEND": "x11", "LIBGL_ALWAYS_SOFTWARE": "1",
                    "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "QUORVANE_E2E_MARK": self.tmp})
        return env

    def _start_driver(self):
        port = free_port()
        env = self.program_env()
        log = open(self.app_log_path, "wb")
        proc = subprocess.Popen([self.args.driver, f"--port={port}"], stdout=log, stderr=subprocess.STDOUT,
                                env=env)
        self.procs.append(proc)
        self.driver_url = f"http://127.0.0.1:{port}"
        wait_for(lambda: self._request("GET", "/status").get("ready"), 30, "WebKitWebDriver")

    def start_program(self):
        """Launches the program through a new WebDriver session and waits for its page."""
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.args.program, "args": []}}}}
        self.session = self._request("POST", "/session", caps, timeout=60)["sessionId"]
        wait_for(lambda: self.script(
            "return document.readyState === 'complete' && !!window.__QUORVANE__ && location.href"),
            30, "the page to load")

    def close_program(self, timeout=20):
        """Asks the page to close the window and waits for the process to end."""
        if not self.program_pids():
            raise E2EError("the program is not running")
        try:
            self.async_script("const done = arguments[0]; window.__QUORVANE__.invoke('close_window');"
                              "setTimeout(() => done(null), 100);")
        except E2EError:
            pass  # the page may go away before the script returns
        wait_for(lambda: not self.program_pids(), timeout, "the program to end")
        self.end_session()

    def end_session(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except E2EError:
                pass
            self.session = None

    def stop(self):
        self.end_session()
        self._kill_program()
        for proc in reversed(self.procs):
            stop_process(proc)
        self.procs = []
        for server in self.servers:
            server.stop()
        self.servers = []
        self._stop_bus()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def program_pids(self):
        """Processes started for this stack's program (they carry this stack's marker)."""
        mark = f"QUORVANE_E2E_MARK={self.tmp}".encode()
        exe = os.path.realpath(self.args.program)
        pids = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if os.path.realpath(f"/proc/{name}/exe") != exe:
                    continue
                with open(f"/proc/{name}/environ", "rb") as f:
                    if mark in f.read().split(b"\0"):
                        pids.append(int(name))
            except OSError:
                continue
        return pids

    def _kill_program(self):
        for pid in self.program_pids():
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass

    def files_written(self):
        """Every regular file below the run's private folders (home, runtime, temporary folder), and every file
        in the machine's shared temporary folders changed since the run began (at most 20 MB each)."""
        found = []
        for top in (self.home, self.runtime_dir, self.tmp_dir):
            for root, _, names in os.walk(top):
                for name in names:
                    path = os.path.join(root, name)
                    if os.path.isfile(path) and not os.path.islink(path):
                        found.append(path)
        for top in ("/tmp", "/var/tmp", "/dev/shm"):
            for root, dirs, names in os.walk(top):
                if root == top:
                    dirs[:] = [d for d in dirs if os.path.join(top, d) != self.tmp]
                for name in names:
                    path = os.path.join(root, name)
                    try:
                        st = os.lstat(path)
                    except OSError:
                        continue
                    if stat.S_ISREG(st.st_mode) and st.st_mtime >= self.started and st.st_size <= 20 << 20 and \
                            os.access(path, os.R_OK):
                        found.append(path)
        return found

    # ---- WebDriver

    def _request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.driver_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise E2EError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None
        except (urllib.error.URLError, ConnectionError, socket.timeout) as e:
            raise E2EError(f"{method} {path}: {e}") from None

    def script(self, source, *args):
        return self._request("POST", f"/session/{self.session}/execute/sync",
                             {"script": source, "args": list(args)})

    def async_script(self, source, *args, timeout=60):
        return self._request("POST", f"/session/{self.session}/execute/async",
                             {"script": source, "args": list(args)}, timeout=timeout)

    def invoke(self, name, args=None):
        """Calls a command through the page's bridge: {"ok": True, "value": ...} or {"ok": False, "error": ...}."""
        return self.async_script(
            "const [name, args, done] = arguments;"
            "const call = args === null ? window.__QUORVANE__.invoke(name) : window.__QUORVANE__.invoke(name, args);"
            "call.then(v => done({ok: true, value: v}),"
            "          e => done({ok: false, error: e, type: typeof e}));",
            name, args)

    def value(self, name, args=None):
        """The command's value; fails when the command does."""
        r = self.invoke(name, args)
        if not r["ok"]:
            raise AssertionError(f"{name} failed: {r['error']!r}")
        return r["value"]

    def update_settings(self, **changes):
        """update_settings with the live settings, some fields changed; the invoke result."""
        s = self.value("get_settings")
        s.update(changes)
        return self.invoke("update_settings", {"settings": s})

    def record_events(self, names=None):
        """Starts recording events in the page (window.__e2eEvents: [event, payload, Date.now()]). The payload
        is copied on arrival: every listener gets the same object, and the page's own handlers change some. An
        event already recorded in this page is not recorded twice."""
        self.script(
            "const names = arguments[0]; window.__e2eEvents = window.__e2eEvents || [];"
            "const recorded = (window.__e2eRecorded = window.__e2eRecorded || new Set());"
            "for (const n of names.filter((n) => !recorded.has(n))) {"
            "  recorded.add(n);"
            "  window.__QUORVANE__.listen(n, (e) =>"
            "    window.__e2eEvents.push([e.event, JSON.parse(JSON.stringify(e.payload)), Date.now()]));"
            "}"
            "return null;",
            names or EVENTS)

    def generated_alert(self, server, accept=lambda alert: True, tries=12):
        """Generated messages of `server`'s alert stream, one at a time, until an alert that `accept` takes; its
        payload as the page got it. Each message reaches the page as one event: an alert, or a news summary
        whose alert comes with the next message."""
        self.record_events(["new-alert", "news-context"])
        for _ in range(tries):
            start = self.event_count()
            server.control("POST", "/control/emit", stream="alerts", count=1)
            event, payload = self.wait_events(lambda ev: ev, 20, "the generated message", start)[0]
            if event == "new-alert" and accept(payload):
                return payload
        raise E2EError(f"no generated alert that fits in {tries} messages")

    def events(self, start=0):
        return self.script("return (window.__e2eEvents || []).slice(arguments[0]).map(e => [e[0], e[1]])", start)

    def event_count(self):
        return self.script("return (window.__e2eEvents || []).length")

    def wait_events(self, predicate, timeout, what, start=0):
        """Waits until predicate(events since `start`) holds; returns those events."""
        return wait_for(lambda: (lambda ev: predicate(ev) and ev)(self.events(start)), timeout, what)

    def title(self):
        return self._request("GET", f"/session/{self.session}/title")

    # ---- X server

    def window_names(self):
        out = subprocess.run(["xwininfo", "-root", "-tree", "-display", self.display], capture_output=True,
                             text=True, timeout=10).stdout
        return re.findall(r'^\s+0x[0-9a-f]+ "(.*)":', out, re.M)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], timeout=30, check=True)

    def app_log(self):
        with open(self.app_log_path, "rb") as f:
            return f.read().decode(errors="replace")


EVENTS = ["new-alert", "audio-alert", "connection-status", "news-context", "new-news", "news-connection-status",
          "new-pattern", "pattern-connection-status"]


class Checks:
    """A list of named checks run in order against one stack; failures are collected, not fatal."""

    def __init__(self):
        self.failures = []
        self.count = 0

    def run(self, name, fn):
        self.count += 1
        try:
            fn()
            print(f"PASS {name}", flush=True)
        except Exception as e:
            self.failures.append(name)
            print(f"FAIL {name}: {e}", flush=True)
            if not isinstance(e, (AssertionError, E2EError)):
                traceback.print_exc()

    def finish(self):
        if self.failures:
            print(f"{len(self.failures)} of {self.count} checks failed: {', '.join(self.failures)}")
            return 1
        print(f"all {self.count} checks passed")
        return 0


def expect(cond, message):
    if not cond:
        raise AssertionError(message)


def main(checks_fn, settings=None, **stack_options):
    args = parse_args()
    checks = Checks()
    try:
        with Stack(args, settings, **stack_options) as stack:
            checks_fn(stack, checks, args)
    except E2EError as e:
        print(f"FAIL set-up: {e}")
        return 1
    return checks.finish()
