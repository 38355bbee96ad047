#!/usr/bin/env python3
"""CPU and memory of the program over a long stream, beside the minimal WebKitGTK program (startup_floor, a
window with a web view showing a tiny page) running in the same private desktop at the same time.

Phases, one after the other with both programs open:
- idle: no alerts (the alert, news and pattern streams connected but silent) for --idle seconds;
- paced: --paced-rate alerts a second (default 50) for --idle seconds;
- soak: --soak-rate alerts a second (default 200) for --minutes minutes, max_alerts 5000, the resident memory
  of the program (UI process) and of each program's web process sampled every --sample seconds.

A third program runs beside them for the memory: the minimal program again, showing instead a plain page
with the least an alert table needs (the last 5,000 alerts kept, the newest 600 as rows of eight cells), fed
the soak's rate of alerts from the moment the soak starts (`startup_floor --stream`); its web process is what
WebKit itself holds for such a page under such a stream on this machine, and its UI process what the window of
a page that keeps changing holds beyond the tiny page's (the buffers the web view's paints go through).

CPU is the processor time of all processes of each program (UI, web and network process) as a share of one
core. Memory: the last sample, the highest sample of the run's second half, and the growth of the peaks over
the last half (the highest sample of the last quarter less that of the third quarter).

Usage (a test build; QUORVANE_BUILD names its folder):
  python3 bench/shell/soak.py [--minutes 10] [--idle 30] [--floor-program BUILD/bench/startup_floor]
"""

import json
import os
import signal
import subprocess
import sys
import time

from common import HERE, Host, cpu_seconds, descendants, load_average, parse_args, stream_row_file, web_processes

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE / 1e6
    except OSError:
        return 0.0


class Program:
    """One running program and the processes it started."""

    def __init__(self, command, env, log_path):
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def pids(self):
        return [self.proc.pid, *descendants(self.proc.pid)]

    def web(self):
        webs = web_processes(self.proc.pid)
        return max(webs) if webs else None

    def cpu(self):
        return sum(cpu_seconds(p) for p in self.pids())

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def cpu_share(programs, seconds):
    before = [p.cpu() for p in programs]
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    return [(p.cpu() - b) / elapsed * 100 for p, b in zip(programs, before)]


def smaps_summary(pid, top=12):
    """Resident memory of a process by mapping name (anonymous mappings together, shared memory by name), in
    MB, largest first; with the totals of anonymous, shared-memory and file-backed pages."""
    by_name = {}
    totals = {"Anonymous": 0, "RssShmem": 0, "RssFile": 0}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if not fields:
                    continue
                if not fields[0].endswith(":") or "-" in fields[0]:
                    name = fields[5] if len(fields) > 5 else "[anonymous]"
                    if name.startswith("/memfd:"):
                        name = name.split(" ")[0]
                elif fields[0] == "Rss:":
                    by_name[name] = by_name.get(name, 0) + int(fields[1])
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("RssAnon", "RssShmem", "RssFile"):
                    totals["Anonymous" if key == "RssAnon" else key] = int(value.split()[0])
    except OSError:
        return None
    largest = sorted(by_name.items(), key=lambda kv: -kv[1])[:top]
    return {"totals_mb": {k: round(v / 1024, 1) for k, v in totals.items()},
            "largest_mb": [[n, round(v / 1024, 1)] for n, v in largest]}


def high(values):
    """What the samples reach but for their highest tenth: the top of a sawtooth's teeth, which take minutes
    to rise, and not one sample's passing spike."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, (9 * len(ordered)) // 10)]


def peaks(samples, key):
    """Highest of the second half; growth of the last quarter's peak over the third quarter's (each quarter's
    peak as `high` gives it)."""
    n = len(samples)
    half = [s[key] for s in samples[n // 2:]]
    third = [s[key] for s in samples[n // 2:(3 * n) // 4]] or half
    last = [s[key] for s in samples[(3 * n) // 4:]] or half
    return max(half), high(last) - high(third)


def main():
    def options(p):
        p.add_argument("--minutes", type=float, default=10)
        p.add_argument("--idle", type=float, default=30, help="seconds of each CPU phase")
        p.add_argument("--settle", type=float, default=20, help="seconds after start before measuring")
        p.add_argument("--paced-rate", type=float, default=50)
        p.add_argument("--soak-rate", type=float, default=200)
        p.add_argument("--max-alerts", type=int, default=5000)
        p.add_argument("--sample", type=float, default=5)
        p.add_argument("--samples-file", default=None, help="write every memory sample here (JSON)")
        p.add_argument("--smaps-file", default=None,
                       help="write where each web process's resident memory lies at the end here (JSON)")
        p.add_argument("--floor-program", default=os.path.join(
            os.environ.get("QUORVANE_BUILD", os.path.join(HERE, "..", "..", "build-e2e")), "bench", "startup_floor"))

    args = parse_args(options)
    settings = {"audio_alerts": False, "max_alerts": args.max_alerts}
    print(f"load average at the start: {load_average()}", flush=True)
    server_options = ["--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0", "--quiet"]
    with Host(args, settings=settings, server_options=server_options) as host:
        env = host.program_env()
        floor = Program([args.floor_program], env, os.path.join(args.artifacts, "floor.log"))
        table = Program([args.floor_program, "--stream", stream_row_file(args.artifacts), str(args.soak_rate)], env,
                        os.path.join(args.artifacts, "table.log"))
        program = Program([args.program], env, os.path.join(args.artifacts, "program.log"))
        try:
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not (program.web() and floor.web() and table.web() and
                                                       host.server.stats()["alerts"]["connections_open"] >= 1):
                time.sleep(0.5)
            if not (program.web() and floor.web() and table.web()):
                print("a program did not start its web process", file=sys.stderr)
                return 1
            time.sleep(args.settle)
            idle = cpu_share([program, floor], args.idle)
            print(f"CPU at idle: program {idle[0]:.2f} %, minimal program {idle[1]:.2f} % of a core", flush=True)
            host.server.control("POST", "/control/rate", stream="alerts", per_second=args.paced_rate)
            time.sleep(2)
            paced = cpu_share([program, floor], args.idle)
            print(f"CPU at {args.paced_rate:g} alerts/s: program {paced[0]:.2f} %, minimal program {paced[1]:.2f} % "
                  "of a core", flush=True)

            host.server.control("POST", "/control/rate", stream="alerts", per_second=args.soak_rate)
            table.proc.send_signal(signal.SIGUSR2)
            samples = []
            start = time.monotonic()
            end = start + args.minutes * 60
            next_print = start + 60
            while time.monotonic() < end:
                now = time.monotonic()
                samples.append({"t": round(now - start, 1), "ui": rss_mb(program.proc.pid),
                                "web": rss_mb(program.web()), "floor_ui": rss_mb(floor.proc.pid),
                                "floor_web": rss_mb(floor.web()), "table_ui": rss_mb(table.proc.pid),
                                "table_web": rss_mb(table.web())})
                if now >= next_print:
                    s = samples[-1]
                    print(f"  {s['t']:.0f} s: program {s['ui']:.0f} MB, its web process {s['web']:.0f} MB; "
                          f"minimal program {s['floor_ui']:.0f} MB, its web process {s['floor_web']:.0f} MB; "
                          f"plain table's web process {s['table_web']:.0f} MB", flush=True)
                    next_print += 60
                time.sleep(args.sample)
            sent = host.server.stats()["alerts"]["messages_sent"]
            if args.smaps_file:
                with open(args.smaps_file, "w") as f:
                    json.dump({"program_web": smaps_summary(program.web()), "floor_web": smaps_summary(floor.web()),
                               "table_web": smaps_summary(table.web()), "program_ui": smaps_summary(program.proc.pid)},
                              f, indent=1)
            alive = program.proc.poll() is None
        finally:
            program.stop()
            floor.stop()
            table.stop()
    if args.samples_file:
        with open(args.samples_file, "w") as f:
            json.dump(samples, f)
    last = samples[-1]
    web_peak, web_growth = peaks(samples, "web")
    ui_peak, ui_growth = peaks(samples, "ui")
    floor_web_peak, _ = peaks(samples, "floor_web")
    table_web_peak, table_web_growth = peaks(samples, "table_web")
    print(f"after {args.minutes:g} min at {args.soak_rate:g} alerts/s (max_alerts {args.max_alerts}, {sent} messages "
          f"sent, program {'running' if alive else 'ENDED'}):")
    print(f"  program RSS {last['ui']:.1f} MB (peak of the second half {ui_peak:.1f}, peak growth {ui_growth:+.1f}); "
          f"minimal program {last['floor_ui']:.1f} MB")
    print(f"  web process RSS {last['web']:.1f} MB (peak of the second half {web_peak:.1f}, peak growth "
          f"{web_growth:+.1f}); minimal program's {last['floor_web']:.1f} MB (peak {floor_web_peak:.1f})")
    print(f"  plain table's UI process RSS {last['table_ui']:.1f} MB")
    print(f"  plain table's web process RSS {last['table_web']:.1f} MB (peak of the second half {table_web_peak:.1f}, "
          f"peak growth {table_web_growth:+.1f})")
    with open(os.path.join(args.artifacts, "table.log"), errors="replace") as f:
        stalled = [line.strip() for line in f if line.startswith("stream stalled")]
    if stalled:
        print(f"  plain table: {stalled[0]}")
    print(f"load average at the end: {load_average()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
