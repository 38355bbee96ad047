#!/usr/bin/env python3
"""Event throughput and delivery latency from the back end into a page listener, in the real program under
Xvfb (driven through WebKitWebDriver, like the end-to-end tests).

A listener added to the page records, for every "new-alert", Date.now() at arrival and the alert's own
"timestamp" (stamped by the local server when it generates the message, just before sending it), and counts
the "news-context" events that some generated messages are. Two loads:

- burst: the server writes N alert-stream messages at once (/control/emit); events/s = alerts received /
  (last arrival - first arrival);
- paced: R messages a second for S seconds (one /control/emit every 10 ms); latency = arrival - alert time,
  as median, 99th percentile and maximum, with the rate received.

Each phase waits until every message the server sent has arrived. The CPU time that each process used during
the phase is reported per 1,000 alerts (program = the back end and the UI thread; web = the page's process),
which is less sensitive than the rates to other work on the machine.

Each load runs twice: with the page rendering every alert, then with the page's animation frames stopped (its
own new-alert handler still runs and queues each row, but nothing is rendered, so the figure is close to the
bridge's own). The page's tier-A sound is off (audio_alerts false).
"""

import sys
import time

from common import cpu_seconds, harness, load_average, median, parse_args, percentile, web_processes

RECORDER = """
window.__bench = []; window.__benchOther = 0;
window.__QUORVANE__.listen('new-alert', (e) => window.__bench.push([Date.now(), Date.parse(e.payload.timestamp)]));
window.__QUORVANE__.listen('news-context', () => { window.__benchOther += 1; });
return null;
"""


class Processes:
    """CPU time of the program, its web processes and the alert server."""

    def __init__(self, stack):
        program = stack.program_pids()[0]
        self.groups = {"program": [program], "web": web_processes(program), "server": [stack.server.proc.pid]}

    def snapshot(self):
        return {k: sum(cpu_seconds(p) for p in pids) for k, pids in self.groups.items()}


def stop_page_rendering(stack):
    """From now on the page's animation frames never come: its new-alert handler still runs and queues each
    row, but nothing is rendered (the page asks for every frame through the global requestAnimationFrame)."""
    stack.script("window.requestAnimationFrame = () => 0; return null;")


def wait_received(stack, messages, timeout=180):
    harness.wait_for(lambda: stack.script("return window.__bench.length + window.__benchOther") >= messages,
                     timeout, f"{messages} messages in the page", interval=0.25)
    return stack.script("const b = window.__bench; window.__bench = []; window.__benchOther = 0; return b;")


def summary(rec, cpu_before, cpu_after):
    arrivals = [a for a, _ in rec]
    span = (max(arrivals) - min(arrivals)) / 1000 if len(arrivals) > 1 else float("nan")
    lat = [a - t for a, t in rec]
    per_k = {k: (cpu_after[k] - cpu_before[k]) * 1e6 / len(rec) for k in cpu_before} if rec else {}
    return {"alerts": len(rec), "span_s": span, "per_s": len(rec) / span if span > 0 else float("nan"),
            "p50_ms": median(lat), "p99_ms": percentile(lat, 99), "max_ms": max(lat) if lat else float("nan"),
            "cpu_ms_per_1000": {k: round(v) for k, v in per_k.items()}}


def burst(stack, procs, count):
    before = procs.snapshot()
    stack.server.control("POST", "/control/emit", stream="alerts", count=count)  # queued, sent meanwhile
    rec = wait_received(stack, count)
    return summary(rec, before, procs.snapshot())


def paced(stack, procs, rate, seconds, tick=0.01):
    """`rate` messages a second as one /control/emit every `tick` seconds (the server's own rate setting is not
    used: a writer that falls behind it keeps sending its backlog after the rate is lowered)."""
    before = procs.snapshot()
    per_tick = max(1, round(rate * tick))
    ticks = round(seconds / tick)
    start = time.monotonic()
    for k in range(ticks):
        delay = start + k * tick - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        stack.server.control("POST", "/control/emit", stream="alerts", count=per_tick)
    rec = wait_received(stack, per_tick * ticks)
    return summary(rec, before, procs.snapshot())


def main():
    def extra(p):
        p.add_argument("--burst", type=int, default=20000)
        p.add_argument("--rate", type=float, default=5000)
        p.add_argument("--seconds", type=float, default=5)
        p.add_argument("--listener-only", action="store_true",
                       help="only the runs with the page's rendering stopped (close to the bridge's own cost)")

    args = parse_args(extra)
    settings = {"audio_alerts": False, "max_alerts": 1000}
    print(f"load average at the start: {load_average()}", flush=True)
    with harness.Stack(args, settings, server_options=["--alert-rate", "0", "--news-rate", "0",
                                                       "--pattern-rate", "0", "--quiet"]) as stack:
        harness.wait_for(lambda: stack.value("get_connection_status")["connected"], 30, "the alert stream")
        stack.script(RECORDER)
        procs = Processes(stack)
        modes = (("page rendering", True), ("page not rendering", False))
        for label, render in modes[1:] if args.listener_only else modes:
            if not render:
                stop_page_rendering(stack)
            b = burst(stack, procs, args.burst)
            print(f"{label}: burst of {args.burst} messages: {b['alerts']} alerts in {b['span_s']:.2f} s = "
                  f"{b['per_s']:,.0f} events/s; CPU ms per 1,000 alerts {b['cpu_ms_per_1000']}", flush=True)
            p = paced(stack, procs, args.rate, args.seconds)
            print(f"{label}: {args.rate:,.0f} messages/s for {args.seconds:g} s: {p['alerts']} alerts at "
                  f"{p['per_s']:,.0f}/s; latency median {p['p50_ms']:.0f} ms, p99 {p['p99_ms']:.0f} ms, "
                  f"max {p['max_ms']:.0f} ms; CPU ms per 1,000 alerts {p['cpu_ms_per_1000']}", flush=True)
    print(f"load average at the end: {load_average()}")


if __name__ == "__main__":
    sys.exit(main())
