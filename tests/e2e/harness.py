"""Runs the real quorvane Monitor for end-to-end checks.

The stack: the local alert server on a system-chosen loopback port, a private X server (Xvfb, display
number chosen by the server itself), a private configuration folder whose settings.json points at the
alert server, and WebKitWebDriver launching the program and driving its web view. Standard library only.
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request


class E2EError(Exception):
    pass


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--driver", required=True)
    p.add_argument("--xvfb", required=True)
    p.add_argument("--artifacts", required=True)
    p.add_argument("--version-text", default="0.9.352 (2a10eebe)")
    p.add_argument("--screenshot", action="store_true", help="save a screenshot of the screen at the end")
    return p.parse_args()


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


class Stack:
    def __init__(self, args, settings=None):
        self.args = args
        self.extra_settings = settings or {}
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="quorvane-e2e-")
        self.config_home = os.path.join(self.tmp, "config")
        self.artifacts = args.artifacts
        os.makedirs(self.artifacts, exist_ok=True)
        self.session = None
        self.display = None
        self.http_port = None
        self.driver_url = None

    # ---- set-up and tear-down

    def __enter__(self):
        try:
            self._start_server()
            self._write_settings()
            self._start_xvfb()
            self._start_driver()
            self._start_session()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def _start_server(self):
        log = open(os.path.join(self.artifacts, "alert-server.log"), "wb")
        proc = subprocess.Popen([self.args.server, "--port", "0"], stdout=subprocess.PIPE, stderr=log)
        self.procs.append(proc)
        line = read_line(proc.stdout, 30)
        m = re.search(r"http=(\d+)", line)
        if not line.startswith("LISTENING") or not m:
            raise E2EError(f"unexpected first line of the alert server: {line!r}")
        self.http_port = int(m.group(1))

    def _write_settings(self):
        folder = os.path.join(self.config_home, "alert-monitor-gui")
        os.makedirs(folder)
        settings = {"min_tier": "C", "max_alerts": 1000, "audio_alerts": True,
                    "api_url": f"http://127.0.0.1:{self.http_port}"}
        settings.update(self.extra_settings)
        with open(os.path.join(folder, "settings.json"), "w") as f:
            json.dump(settings, f)

    def _start_xvfb(self):
        r, w = os.pipe()
        proc = subprocess.Popen([self.args.xvfb, "-displayfd", str(w), "-screen", "0", "1400x900x24",
                                 "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(self.artifacts, "xvfb.log"), "wb"))
        os.close(w)
        self.procs.append(proc)
        with os.fdopen(r, "rb") as pipe:
            self.display = ":" + read_line(pipe, 30).strip()

    def _start_driver(self):
        port = free_port()
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "NO_COLOR")}
        env.update({"DISPLAY": self.display, "XDG_CONFIG_HOME": self.config_home, "NO_COLOR": "1",
                    "GDK_BACKEND": "x11", "LIBGL_ALWAYS_SOFTWARE": "1",
                    "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "QUORVANE_E2E_MARK": self.tmp})
        self.app_log_path = os.path.join(self.artifacts, "app.log")
        log = open(self.app_log_path, "wb")
        proc = subprocess.Popen([self.args.driver, f"--port={port}"], stdout=log, stderr=subprocess.STDOUT,
                                env=env)
        self.procs.append(proc)
        self.driver_url = f"http://127.0.0.1:{port}"
        wait_for(lambda: self._request("GET", "/status").get("ready"), 30, "WebKitWebDriver")

    def _start_session(self):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.args.program, "args": []}}}}
        self.session = self._request("POST", "/session", caps, timeout=60)["sessionId"]
        wait_for(lambda: self.script(
            "return document.readyState === 'complete' && !!window.__QUORVANE__ && location.href"),
            30, "the page to load")

    def stop(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:
                pass
            self.session = None
        self._kill_program()
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(5)
        self.procs = []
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

    def async_script(self, source, *args):
        return self._request("POST", f"/session/{self.session}/execute/async",
                             {"script": source, "args": list(args)}, timeout=60)

    def invoke(self, name, args=None):
        """Calls a command through the page's bridge: {"ok": True, "value": ...} or {"ok": False, "error": ...}."""
        return self.async_script(
            "const [name, args, done] = arguments;"
            "const call = args === null ? window.__QUORVANE__.invoke(name) : window.__QUORVANE__.invoke(name, args);"
            "call.then(v => done({ok: true, value: v}),"
            "          e => done({ok: false, error: e, type: typeof e}));",
            name, args)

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


def main(checks_fn, settings=None):
    args = parse_args()
    checks = Checks()
    try:
        with Stack(args, settings) as stack:
            checks_fn(stack, checks, args)
    except E2EError as e:
        print(f"FAIL set-up: {e}")
        return 1
    return checks.finish()
