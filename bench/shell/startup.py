#!/usr/bin/env python3
"""Start-up time of the real program under Xvfb with 100 cached alerts.

Each run starts the program directly (no WebDriver, which would load the page a second time) in a private
desktop (X server, D-Bus session with gnome-keyring, home folder) against the local alert server, with
alert_cache.json holding 100 rows. The clock starts just before exec and stops at the program's own log line
"get_settings called": the page sends that command only after its first four commands (get_alerts with
the 100 cached rows, then the three connection states) have been answered and the cached rows rendered, so
the figure is an upper bound of "exec to the first answered command". Milestones before it come from the
log as well. At the last milestone the CPU time used so far by the program and its WebKit processes is read
too: on a busy machine it varies much less than the wall-clock times. Prints one line per run and the
medians.
"""

import os
import subprocess
import sys
import time

from common import Host, alert_rows, cpu_seconds, descendants, load_average, log_time, median, parse_args

MILESTONES = [
    ("logger up", "Starting Alert Monitor GUI v2"),
    ("cache loaded", "Loaded 100 cached alerts"),
    ("streams started", "Starting news WebSocket consumer"),
    ("page answered 4 commands", "get_settings called"),
]


def one_run(host, rows, timeout=30):
    host.write_cache(rows)
    log_path = os.path.join(host.artifacts, "startup-run.log")
    with open(log_path, "wb") as log:
        t0 = time.time()
        proc = subprocess.Popen([host.args.program], stdout=log, stderr=subprocess.STDOUT, env=host.program_env())
        try:
            deadline = time.monotonic() + timeout
            lines = []
            while time.monotonic() < deadline:
                with open(log_path, "rb") as f:
                    lines = f.read().decode(errors="replace").splitlines()
                if any(MILESTONES[-1][1] in line for line in lines):
                    cpu = sum(cpu_seconds(p) for p in [proc.pid, *descendants(proc.pid)]) * 1000
                    break
                time.sleep(0.01)
            else:
                raise RuntimeError(f"no '{MILESTONES[-1][1]}' line within {timeout}s")
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    times = {}
    for name, text in MILESTONES:
        line = next((ln for ln in lines if text in ln), None)
        if line is None:
            raise RuntimeError(f"no '{text}' line")
        times[name] = (log_time(line) - t0) * 1000
    times["CPU of all processes"] = cpu
    return times


def main():
    args = parse_args(lambda p: p.add_argument("--runs", type=int, default=7))
    rows = alert_rows(100)
    results = []
    with Host(args, server_options=["--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0"]) as host:
        one_run(host, rows)  # warms the file cache; not counted
        for i in range(args.runs):
            t = one_run(host, rows)
            results.append(t)
            print(f"run {i + 1}: " + ", ".join(f"{k} {v:.0f} ms" for k, v in t.items()), flush=True)
    print(f"load average at the end: {load_average()}")
    print("medians: " + ", ".join(f"{name} {median([r[name] for r in results]):.0f} ms" for name in results[0]))


if __name__ == "__main__":
    sys.exit(main())
