#!/usr/bin/env python3
"""Start-up time of the real program under Xvfb with 100 cached alerts.

Each run starts the program directly (no WebDriver, which would load the page a second time) in a private
desktop (X server, D-Bus session with gnome-keyring, home folder) against the local alert server, with
alert_cache.json holding 100 rows. The clock starts just before exec. "first command answered" is the moment
the program answered the page's first command (`get_version`, sent by the page's inline script once the
document has been parsed): a test build started with QUORVANE_STARTUP_TRACE=1 writes its start-up moments
to standard error ("startup-trace <epoch seconds> <what>"), nothing else does. The run ends at the log line
"get_settings called", which the page sends only after get_alerts (the 100 cached rows, rendered) and the
three connection states have been answered. The other milestones come from the log and the trace. At the
first answer (within the 10 ms the log is polled) and at the last milestone the CPU time used so far by the
program and its WebKit processes is read too (at the first answer also split into the program, the web
process and the network process): on a busy machine it varies much less than the wall-clock times. Prints
one line per run (with the 1-minute load average) and the medians;
--env NAME=VALUE (repeatable) and --alternate NAME=VALUE (every other run with it, for A/B comparisons
on one build) change the program's environment; a bare NAME removes the variable.

--floor runs bench/shell/startup_floor instead (build target startup_floor): a GTK window with a web view whose
tiny inline page posts one message through a script message handler, in the same desktop and environment;
it times exec to that message ("first command answered") and reads the CPU of its processes then.
--floor-option=OPTION passes an option on (--scheme: the tiny page served through a custom URI scheme;
--page DIR: the files of DIR, e.g. the build's alert-monitor-gui/page_assets, served that way). --beside-floor
alternates the program (with --env) and the minimal program run by run, and with --beside-page-floor DIR the
minimal program serving the page files of DIR comes third in turn (the least WebKitGTK needs to load the
monitor's own page and answer its first command); --alternate-program PATH alternates the program with another
build of it.
"""

import os
import subprocess
import sys
import time

from common import HERE, Host, alert_rows, cpu_seconds, descendants, load_average, log_time, median, parse_args

# (name, text of the line); "startup-trace" lines carry their own time stamp.
MILESTONES = [
    ("main", "startup-trace * main"),
    ("logger up", "Starting Alert Monitor GUI v2"),
    ("GTK started", "startup-trace * activated"),
    ("view made", "startup-trace * view made"),
    ("page requested", "startup-trace * page requested"),
    ("cache loaded", "Loaded 100 cached alerts"),
    ("streams started", "Starting news WebSocket consumer"),
    ("page committed", "startup-trace * page load committed"),
    ("first command answered", "startup-trace * answered"),
    ("page answered 4 commands", "get_settings called"),
]
END = "get_settings called"
FIRST = "startup-trace * answered"
TRACE = "startup-trace "
FLOOR_MILESTONES = [
    ("main", "startup-trace * main"),
    ("GTK started", "startup-trace * activated"),
    ("view made", "startup-trace * view made"),
    ("page requested", "startup-trace * page requested"),
    ("page committed", "startup-trace * page load committed"),
    ("first command answered", "startup-trace * answered"),
]


def line_time(line):
    if line.startswith(TRACE):
        return float(line.split(" ", 2)[1])
    return log_time(line)


def matches(line, text):
    if text.startswith(TRACE):
        return line.startswith(TRACE) and line.split(" ", 2)[2].startswith(text.split(" * ", 1)[1])
    return text in line


def process_tree_cpu_ms(pid):
    """CPU time so far of the program and of its web and network processes, in ms: (all, program, web, network)."""
    parts = [cpu_seconds(pid) * 1000, 0.0, 0.0]
    for child in descendants(pid):
        try:
            with open(f"/proc/{child}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        slot = 1 if name.startswith("WebKitWebProc") else 2 if name.startswith("WebKitNetwork") else 0
        parts[slot] += cpu_seconds(child) * 1000
    return (sum(parts), *parts)


def one_run(host, rows, extra_env, floor=False, program=None, floor_options=None, timeout=30):
    milestones, end = (FLOOR_MILESTONES, FIRST) if floor else (MILESTONES, END)
    host.write_cache(rows)
    log_path = os.path.join(host.artifacts, "startup-run.log")
    env = host.program_env()
    env["QUORVANE_STARTUP_TRACE"] = "1"
    for name, value in extra_env.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    with open(log_path, "wb") as log:
        t0 = time.time()
        if floor_options is None:
            floor_options = host.args.floor_option
        command = [host.args.floor_program, *floor_options] if floor else [program or host.args.program]
        proc = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env)
        try:
            deadline = time.monotonic() + timeout
            lines = []
            first_cpu = None
            while time.monotonic() < deadline:
                with open(log_path, "rb") as f:
                    lines = f.read().decode(errors="replace").splitlines()
                if first_cpu is None and any(matches(line, FIRST) for line in lines):
                    first_cpu = process_tree_cpu_ms(proc.pid)
                if any(matches(line, end) for line in lines):
                    cpu = process_tree_cpu_ms(proc.pid)
                    break
                time.sleep(0.01)
            else:
                raise RuntimeError(f"no '{end}' line within {timeout}s")
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    times = {}
    for name, text in milestones:
        line = next((ln for ln in lines if matches(ln, text)), None)
        if line is None:
            if text.startswith(TRACE):
                raise RuntimeError(f"no '{text}' line (the program must be a test build, -DQUORVANE_TEST_BUILD=ON)")
            raise RuntimeError(f"no '{text}' line")
        times[name] = (line_time(line) - t0) * 1000
    if floor:
        # The floor's lines carry its own CPU time: what it had used when the web view (and with it the
        # request of the web process) was made.
        made = next(ln for ln in lines if matches(ln, "startup-trace * view made"))
        times["program CPU by view made"] = float(made.rsplit("cpu=", 1)[1])
    first = first_cpu if first_cpu is not None else cpu
    times["CPU by the first answer"] = first[0]
    for name, value in zip(("program", "web process", "network process"), first[1:]):
        times[f"CPU by the first answer: {name}"] = value
    if not floor:
        times["CPU of all processes"] = cpu[0]
    times["load"] = os.getloadavg()[0]
    return times


def env_pairs(items):
    """NAME=VALUE sets a variable, a bare NAME removes it."""
    pairs = {}
    for item in items:
        name, sep, value = item.partition("=")
        pairs[name] = value if sep else None
    return pairs


def report(label, results):
    if results:
        print(f"medians{label} ({len(results)} runs): "
              + ", ".join(f"{name} {median([r[name] for r in results]):.2f}" if name == "load"
                          else f"{name} {median([r[name] for r in results]):.0f} ms" for name in results[0]), flush=True)


def main():
    def options(p):
        p.add_argument("--runs", type=int, default=7)
        p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE|NAME")
        p.add_argument("--alternate", action="append", default=[], metavar="NAME=VALUE|NAME")
        p.add_argument("--floor", action="store_true", help="time the minimal WebKitGTK program instead")
        p.add_argument("--floor-program", default=os.path.join(
            os.environ.get("QUORVANE_BUILD", os.path.join(HERE, "..", "..", "build-e2e")), "bench", "startup_floor"))
        p.add_argument("--floor-option", action="append", default=[], metavar="OPTION")
        p.add_argument("--beside-floor", action="store_true", help="alternate the program and the minimal one")
        p.add_argument("--beside-page-floor", metavar="DIR",
                       help="with --beside-floor, a third in turn: the minimal program serving the page files of DIR")
        p.add_argument("--alternate-program", metavar="PATH", help="alternate the program with this build of it")

    args = parse_args(options)
    base_env = env_pairs(args.env)
    variant_env = {**base_env, **env_pairs(args.alternate)}
    rows = alert_rows(100)
    page_floor = ["--page", os.path.abspath(args.beside_page_floor)] if args.beside_page_floor else None
    if page_floor and not args.beside_floor:
        raise SystemExit("--beside-page-floor goes with --beside-floor")
    if page_floor:
        results = {"": [], " of the minimal program": [], " of the minimal program showing the page": []}
    elif args.beside_floor:
        results = {"": [], " of the minimal program": []}
    elif args.alternate_program:
        results = {"": [], " of " + args.alternate_program: []}
    else:
        results = {"": [], " with " + " ".join(args.alternate): []}
    print(f"load average at the start: {load_average()}", flush=True)
    with Host(args, server_options=["--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0"]) as host:
        one_run(host, rows, base_env, args.floor)  # warms the file cache; not counted
        paired = bool(args.alternate) or args.beside_floor or bool(args.alternate_program)
        if args.beside_floor or args.alternate_program:
            one_run(host, rows, base_env, args.beside_floor, args.alternate_program)
        if page_floor:
            one_run(host, rows, base_env, True, floor_options=page_floor)
        members = 3 if page_floor else 2 if paired else 1
        runs = args.runs * members
        for i in range(runs):
            member = i % members
            variant = member > 0
            label = list(results)[member]
            floor = args.floor or (variant and args.beside_floor)
            program = args.alternate_program if variant else None
            t = one_run(host, rows, variant_env if variant else base_env, floor, program,
                        page_floor if member == 2 else None)
            results[label].append(t)
            print(f"run {i + 1}{label}: " + ", ".join(
                f"{k} {v:.2f}" if k == "load" else f"{k} {v:.0f} ms" for k, v in t.items()), flush=True)
    print(f"load average at the end: {load_average()}")
    for label, r in results.items():
        report(label, r)


if __name__ == "__main__":
    sys.exit(main())
