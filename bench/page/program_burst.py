#!/usr/bin/env python3
"""Page burst in the real program: the local alert server streams alerts at a fixed rate (default 1,000 a
second) to the quorvane Monitor (test build, max_alerts 1000) under Xvfb, driven by WebKitWebDriver through the
end-to-end harness. After a warm-up the page's frame times are measured for a while (default 10 s) from
requestAnimationFrame timestamps, together with the alerts that reached the page and the page's diagnostics
lines for slow renders and a blocked script thread.

The program does not copy the web view's console into its log, so the diagnostics are collected in the page:
console.log and console.warn are wrapped (the page looks them up at each call) to keep every "[DIAG]" line.

Usage (from the repository, with a test build in build-page):
  python3 bench/page/program_burst.py [--rate 1000] [--seconds 10] [--warmup 3]
      [--program build-page/alert-monitor-gui/quorvane-monitor] [--server build-page/tools/alert-server/alert-server]
      [--artifacts /tmp/program-burst] [--screenshot] [--css TEXT] [--repaints] [--shmem-huge MODE]

--repaints traces the web process's paint buffers while measuring (strace on its memfd sizes and mappings):
without GL the web view paints the bounding box of all that changed in a frame into a fresh shared-memory
buffer, so their sizes show what each kind of frame repaints, and the time from mapping to unmapping one
roughly how long painting it took. The tracing itself lengthens frames a little.

--shmem-huge sets the kernel's transparent huge pages for shared memory (root only:
/sys/kernel/mm/transparent_hugepage/shmem_enabled, for example "within_size" or "never") for the run and puts
the old value back afterwards. Each of those fresh paint buffers is a memfd of about 2 MB; with small pages the
web process takes a page fault for every 4 KiB of it while painting, which on a virtual machine is a good part
of the frame.
"""

import os
import re
import statistics
import subprocess
import sys
import time

from program_common import binaries_missing, program_parser
import harness  # noqa: E402  (the end-to-end stack, used as it is; program_common puts it on the path)

SLOW_DIAG = ("[DIAG] _flushRenders took", "[DIAG] JS thread was blocked", "[DIAG] renderAlerts took")

# Runs in the page: keeps the [DIAG] console lines, counts new-alert events and records frame timestamps
# for `ms` milliseconds; answers with the raw figures.
MEASURE = """
const [ms, done] = arguments;
window.__burstDiag = window.__burstDiag || [];
for (const level of ['log', 'warn']) {
  const original = console[level].bind(console);
  console[level] = (...args) => {
    if (typeof args[0] === 'string' && args[0].startsWith('[DIAG]')) window.__burstDiag.push(args.join(' '));
    original(...args);
  };
}
let events = 0;
// Latency from the server's send (the alert's own time stamp, set as the server writes it) to the listener
// and to the first row of the alert's block being put into the table (built, or as an unbuilt row of the block
// when it is out of view).
const eventLatency = [];
const rowLatency = [];
window.__QUORVANE__.listen('new-alert', (e) => {
  events += 1;
  eventLatency.push(Date.now() - Date.parse(e.payload.timestamp));
});
const rowsSeen = new MutationObserver((records) => {
  const now = Date.now();
  for (const r of records) {
    for (const node of r.addedNodes) {
      if (node.nodeName === 'TR' && node.classList.contains('alert-row-1') && node.dataset.alertTimestamp) rowLatency.push(now - Date.parse(node.dataset.alertTimestamp));
    }
  }
});
rowsSeen.observe(document.getElementById('alert-tbody'), { childList: true });
// Time spent in the page's own animation-frame callbacks, by frame timestamp (the rest of a long frame after
// them is the engine's style, layout and painting, or waiting for a core).
const scriptMs = new Map();
const raf = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = (cb) => raf((t) => {
  const s = performance.now();
  try { cb(t); } finally { scriptMs.set(t, (scriptMs.get(t) || 0) + performance.now() - s); }
});
const frames = [];
const start = performance.now();
const onFrame = (t) => {
  frames.push(t);
  if (t - start < ms) requestAnimationFrame(onFrame);
  else { rowsSeen.disconnect(); done({ frames, events, elapsed: performance.now() - start, eventLatency, rowLatency,
              script: frames.map((f) => scriptMs.get(f) || 0),
              rows: document.querySelectorAll('#alert-tbody tr').length,
              total: document.getElementById('stat-total-count').textContent,
              top: (document.querySelector('#alert-tbody tr') || {}).dataset?.alertTimestamp || null,
              diag: window.__burstDiag.slice() }); }
};
requestAnimationFrame(onFrame);
"""


# Runs in the page before the stream starts: counts every message of the alert stream that reaches the page.
COUNT = """
window.__burstCount = { alerts: 0, contexts: 0 };
window.__QUORVANE__.listen('new-alert', () => { window.__burstCount.alerts += 1; });
window.__QUORVANE__.listen('news-context', () => { window.__burstCount.contexts += 1; });
return null;
"""


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, max(0, int(round(p / 100 * (len(s) - 1)))))] if s else float("nan")


def marked_processes(stack):
    """(pid, program name, fields of /proc/pid/stat after the name) of every process carrying this stack's
    marker: the program, its web process, its network process."""
    mark = f"QUORVANE_E2E_MARK={stack.tmp}".encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        yield int(name), stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()


def marked_cpu(stack):
    """Processor time (user + system, seconds) of the marked processes, by program name."""
    tick = os.sysconf("SC_CLK_TCK")
    cpu = {}
    for _, comm, fields in marked_processes(stack):
        cpu[comm] = cpu.get(comm, 0) + (int(fields[11]) + int(fields[12])) / tick
    return cpu


def web_process(stack):
    """Process id of the program's web process (the newest marked WebKitWebProcess), or None."""
    found = [(int(fields[19]), pid) for pid, comm, fields in marked_processes(stack) if comm == "WebKitWebProces"]
    return max(found)[1] if found else None


def seconds_of_day(stamp):
    h, m, s = stamp.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


def report_repaints(path, elapsed):
    """Paint buffers in an strace log: count and rate per size, and mapping-to-unmapping time."""
    mapped, sizes = {}, {}
    with open(path) as f:
        for line in f:
            m = re.match(r"(\S+) mmap\(NULL, (\d+), PROT_READ\|PROT_WRITE, MAP_SHARED, \d+, 0\) = (0x[0-9a-f]+)", line)
            if m:
                mapped[m.group(3)] = (seconds_of_day(m.group(1)), int(m.group(2)))
                continue
            m = re.match(r"(\S+) munmap\((0x[0-9a-f]+), (\d+)\)", line)
            if m and m.group(2) in mapped:
                at, size = mapped.pop(m.group(2))
                sizes.setdefault(size, []).append((seconds_of_day(m.group(1)) - at) * 1000)
    print("paint buffers (size: count, per second, median ms from mapping to unmapping):")
    ranked = sorted(sizes.items(), key=lambda kv: -kv[0] * len(kv[1]))
    for size, times in ranked[:4]:
        print(f"  {size / 1e6:.2f} MB ({size // 4} px): {len(times)}, {len(times) / elapsed:.1f}/s, "
              f"{statistics.median(times):.1f} ms")
    rest = [t for _, times in ranked[4:] for t in times]
    if rest:
        print(f"  {len(ranked) - 4} other sizes, up to {max(size for size, _ in ranked[4:]) / 1e6:.2f} MB: "
              f"{len(rest)}, {len(rest) / elapsed:.1f}/s, {statistics.median(rest):.1f} ms")
    total = sum(size * len(times) for size, times in sizes.items())
    print(f"  all: {total / 1e6 / elapsed:.1f} MB a second")


def parse_args():
    p = program_parser(__doc__, "/tmp/program-burst")
    p.add_argument("--rate", type=float, default=1000)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--warmup", type=float, default=3, help="seconds of streaming before the measurement")
    p.add_argument("--start-rate", type=float, default=None,
                   help="alert rate while the program starts (default: --rate); the stream is switched to "
                        "--rate once the page has loaded")
    p.add_argument("--start-timeout", type=float, default=300, help="seconds the program may take to show its page")
    p.add_argument("--screenshot", action="store_true", help="save the screen at the end into the artifacts")
    p.add_argument("--css", default=None, help="a style sheet added to the page before measuring (to try a change)")
    p.add_argument("--repaints", action="store_true", help="trace the web process's paint buffers while measuring")
    p.add_argument("--shmem-huge", default=None, metavar="MODE",
                   help="transparent huge pages for shared memory during the run (root only), e.g. within_size")
    return p.parse_args()


SHMEM_HUGE = "/sys/kernel/mm/transparent_hugepage/shmem_enabled"


def shmem_huge_mode():
    """The kernel's current setting (the bracketed word), or "unknown"."""
    try:
        with open(SHMEM_HUGE) as f:
            m = re.search(r"\[(\w+)\]", f.read())
        return m.group(1) if m else "unknown"
    except OSError:
        return "unknown"


def set_shmem_huge(mode):
    with open(SHMEM_HUGE, "w") as f:
        f.write(mode)


def main():
    args = parse_args()
    if binaries_missing(args):
        return 2
    if args.shmem_huge is None:
        return measure(args)
    previous = shmem_huge_mode()
    try:
        set_shmem_huge(args.shmem_huge)
    except OSError as e:
        print(f"cannot set {SHMEM_HUGE} to {args.shmem_huge}: {e}", file=sys.stderr)
        return 2
    try:
        return measure(args)
    finally:
        if previous != "unknown":
            set_shmem_huge(previous)


def measure(args):
    load = os.getloadavg()[0]
    settings = {"max_alerts": 1000}
    start_rate = args.rate if args.start_rate is None else args.start_rate
    server_options = ("--alert-rate", str(start_rate), "--quiet")
    with harness.Stack(args, settings, server_options=server_options, launch=False) as stack:
        # The harness's own launch allows the page 60 s; under a burst from the first second it may need more.
        stack._start_driver()
        t0 = time.monotonic()
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": args.program, "args": []}}}}
        stack.session = stack._request("POST", "/session", caps, timeout=args.start_timeout)["sessionId"]
        harness.wait_for(lambda: stack.script("return document.readyState === 'complete' && "
                                              "!document.getElementById('startup-tip').classList.contains('hidden')"),
                         args.start_timeout, "the page to start")
        startup = time.monotonic() - t0
        harness.wait_for(lambda: stack.server.stats()["alerts"]["connections_open"] >= 1, 30, "the alert stream")
        # With the stream held back until now every message it sends can be counted in the page.
        counting = start_rate == 0
        if counting:
            stack.script(COUNT)
            sent_at_start = stack.server.stats()["alerts"]["messages_sent"]
        if start_rate != args.rate:
            stack.server.control("POST", "/control/rate", stream="alerts", per_second=args.rate)
        if args.css:
            stack.script("const s = document.createElement('style'); s.textContent = arguments[0];"
                         "document.head.append(s); return null;", args.css)
        time.sleep(args.warmup)
        sent_before = stack.server.stats()["alerts"]["messages_sent"]
        cpu_before = marked_cpu(stack)
        tracer = None
        trace_log = os.path.join(args.artifacts, "repaints.strace")
        if args.repaints:
            pid = web_process(stack)
            tracer = subprocess.Popen(["strace", "-tt", "-p", str(pid), "-o", trace_log,
                                       "-e", "trace=memfd_create,ftruncate,mmap,munmap"], stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        result = stack.async_script(MEASURE, args.seconds * 1000, timeout=args.seconds + 120)
        if tracer:
            tracer.terminate()
            tracer.wait(10)
        cpu_after = marked_cpu(stack)
        sent = stack.server.stats()["alerts"]["messages_sent"] - sent_before
        lost = None
        if counting:
            # Stop the stream, let the page take what is on its way, then compare the counts.
            stack.server.control("POST", "/control/rate", stream="alerts", per_second=0)
            total_sent = lambda: stack.server.stats()["alerts"]["messages_sent"] - sent_at_start  # noqa: E731
            received = lambda: stack.script("const c = window.__burstCount; return c.alerts + c.contexts;")  # noqa: E731
            try:
                harness.wait_for(lambda: received() >= total_sent(), 60, "every message in the page", interval=0.5)
            except harness.E2EError:
                pass
            time.sleep(1)  # a message still in flight now would show as lost
            count = stack.script("return window.__burstCount;")
            # The page's list (the ALL count shows its length) keeps the newest max_alerts alerts.
            held = int(stack.script("return document.getElementById('stat-total-count').textContent;"))
            lost = total_sent() - count["alerts"] - count["contexts"]
        if args.screenshot:
            stack.screenshot(os.path.join(args.artifacts, "program-burst.png"))
        log = stack.app_log()

    frames = result["frames"]
    deltas = sorted(b - a for a, b in zip(frames, frames[1:]))
    elapsed = result["elapsed"] / 1000
    diag = [line for line in result["diag"] if line.startswith(SLOW_DIAG)]
    warnings = [line for line in log.splitlines() if " WARN " in line or " ERROR " in line]
    print(f"load average at start: {load:.2f}; shared-memory huge pages: {shmem_huge_mode()}")
    print(f"program start until its page had started: {startup:.1f} s with alerts at {start_rate:g}/s")
    print(f"alert server sent {sent} alerts while measuring ({sent / elapsed:.0f}/s); the page received "
          f"{result['events']} ({result['events'] / elapsed:.0f}/s) in {elapsed:.1f} s")
    if deltas:
        print(f"frames: {len(deltas)}  median {statistics.median(deltas):.1f} ms  "
              f"p95 {deltas[min(len(deltas) - 1, int(0.95 * len(deltas)))]:.1f} ms  worst {deltas[-1]:.1f} ms")
    cpu = {k: v - cpu_before.get(k, 0) for k, v in cpu_after.items() if k in cpu_before}
    print("CPU while measuring: " + ", ".join(f"{k} {v * 1000:.0f} ms ({v / elapsed * 100:.0f} %)"
                                              for k, v in sorted(cpu.items(), key=lambda kv: -kv[1]) if v > 0))
    slow = sorted(((b - a, result["script"][i]) for i, (a, b) in enumerate(zip(frames, frames[1:]))
                   if b - a > 50), reverse=True)
    if slow:
        print(f"frames over 50 ms: {len(slow)}; page script in them: median "
              f"{statistics.median(s for _, s in slow):.1f} ms; slowest (frame/script ms): "
              + ", ".join(f"{d:.0f}/{s:.0f}" for d, s in slow[:8]))
    if args.repaints:
        report_repaints(trace_log, elapsed)
    print(f"table rows at end: {result['rows']}  alerts held: {result['total']}")
    ev, rows = result["eventLatency"], result["rowLatency"]
    print(f"latency from the server's send: to the listener p50 {percentile(ev, 50):.0f} ms p99 {percentile(ev, 99):.0f} ms "
          f"({len(ev)} alerts); to the row in the table p50 {percentile(rows, 50):.0f} ms "
          f"p99 {percentile(rows, 99):.0f} ms ({len(rows)} rows)")
    if lost is None:
        print("alerts lost: not counted (only with --start-rate 0)")
    else:
        print(f"alerts lost: {lost} of {count['alerts'] + count['contexts'] + lost} messages sent "
              f"({count['alerts']} alerts, {count['contexts']} news contexts received); alerts in the page's list "
              f"{held}, expected min(max_alerts 1000, alerts) = {min(1000, count['alerts'])}")
    print(f"slow-render / blocked diagnostics: {len(diag)}")
    for line in diag[:10]:
        print(f"  {line}")
    print(f"program log warnings/errors: {len(warnings)}")
    for line in warnings[:5]:
        print(f"  {line}")
    met = deltas and not diag and deltas[-1] < 50
    print(f"target (none, worst frame < 50 ms): {'met' if met else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
