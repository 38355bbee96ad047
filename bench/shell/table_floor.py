#!/usr/bin/env python3
"""What a plain WebKitGTK page with the least an alert table needs does under a stream of alerts: the reference
beside the listener row.

`startup_floor --stream ROW RATE --stream-seconds S` (bench/shell/startup_floor.c) in a private desktop: a
GTK window with a web view whose page keeps the last 5,000 alerts and shows the newest 600 (--rows) as rows of
eight cells in a scrolling area of the monitor's table size, new rows inserted once per frame, fed RATE alerts a
second the way the monitor's bridge feeds its page (the page asks for each batch, the answer carries it as JSON
text). Its latencies run from the moment each alert is queued for the page (so the back end's and the socket's
share of the monitor's figure is not in them) to the alert reaching the page's script and to its row being inserted; the first two
seconds warm the page up and are not counted.

  python3 bench/shell/table_floor.py [--rate 5000] [--seconds 5] [--floor-program BUILD/bench/startup_floor]
"""

import json
import os
import signal
import subprocess
import sys
import time

from common import HERE, Host, cpu_seconds, harness, load_average, parse_args, stream_row_file, web_processes

WARM_UP_S = 2


def run(host, floor_program, artifacts, rate, seconds, rows=600):
    """One stream into the plain table of `rows` rows; the page's report as a dict."""
    log_path = os.path.join(artifacts, f"table-floor-{rate:g}-{rows}.log")
    with open(log_path, "w") as log:
        command = [floor_program, "--stream", stream_row_file(artifacts), str(rate), "--stream-rows", str(rows),
                   "--stream-seconds", str(seconds + WARM_UP_S)]
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=log, text=True, env=host.program_env())
        try:
            harness.wait_for(lambda: "page load finished" in open(log_path).read(), 60, "the plain table's page")
            webs = web_processes(proc.pid)
            proc.send_signal(signal.SIGUSR2)
            time.sleep(WARM_UP_S)
            before = {"ui": cpu_seconds(proc.pid), "web": sum(cpu_seconds(p) for p in webs)}
            t0 = time.monotonic()
            harness.wait_for(lambda: "stream stopped" in open(log_path).read(), seconds + 60, "the stream's end")
            cpu = {"ui": cpu_seconds(proc.pid) - before["ui"],
                   "web": sum(cpu_seconds(p) for p in webs) - before["web"]}
            elapsed = time.monotonic() - t0
            out, _ = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    for line in out.splitlines():
        if line.startswith("stream-report "):
            report = json.loads(line.split(" ", 1)[1])
            # CPU time of each process per 1,000 alerts counted, in ms
            report["cpu_ms_per_1000"] = {k: round(v * 1e6 / max(1, report["listener"]["count"])) for k, v in cpu.items()}
            report["cpu_share"] = {k: round(v / elapsed * 100) for k, v in cpu.items()}
            return report
    raise RuntimeError(f"the plain table gave no report (exit {proc.returncode}; see {log_path})")


def main():
    def options(p):
        p.add_argument("--rate", type=float, default=5000)
        p.add_argument("--seconds", type=float, default=5)
        p.add_argument("--rows", type=int, default=600, help="rows the table holds")
        p.add_argument("--floor-program", default=os.path.join(
            os.environ.get("QUORVANE_BUILD", os.path.join(HERE, "..", "..", "build-e2e")), "bench", "startup_floor"))

    args = parse_args(options)
    print(f"load average at the start: {load_average()}", flush=True)
    os.makedirs(args.artifacts, exist_ok=True)
    with Host(args, settings={}, server_options=["--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0",
                                                 "--quiet"]) as host:
        report = run(host, args.floor_program, args.artifacts, args.rate, args.seconds, args.rows)
    li, ro = report["listener"], report["row"]
    print(f"plain table of {args.rows} rows at {args.rate:,.0f} alerts/s for {args.seconds:g} s (after {WARM_UP_S} s of warm-up): "
          f"{li['count']} alerts; latency to the listener median {li['p50']} ms, p99 {li['p99']} ms, max "
          f"{li['max']} ms; to the row median {ro['p50']} ms, p99 {ro['p99']} ms, max {ro['max']} ms "
          f"({ro['count']} rows inserted, {report['rows']} in the table); CPU ms per 1,000 alerts "
          f"{report['cpu_ms_per_1000']}, share of a core {report['cpu_share']}", flush=True)
    print(f"load average at the end: {load_average()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
