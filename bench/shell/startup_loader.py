#!/usr/bin/env python3
"""What the program's libraries cost before its window: CPU time of a start without a display.

Started without DISPLAY and WAYLAND_DISPLAY, the program loads and binds all its libraries, runs its static
initialisers, installs the logger, makes the renderer choice, fails to open a display and ends; the minimal
WebKitGTK program (startup_floor) does the same with only GTK and WebKit. The difference of their CPU
times (user + system, read when each ends) is the price of the program's own libraries at start-up,
before anything of the page or the desktop happens. Runs alternate; prints the medians, their ratio and
difference, and LD_DEBUG=statistics of one start of each (relocations, loader time).

--alternate-program PATH adds another build of the program to the alternation (e.g. one linked
differently).
"""

import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_ms(command, env):
    """User + system CPU time of one start, in ms."""
    pid = os.spawnve(os.P_NOWAIT, command[0], command, env)
    _, _, usage = os.wait4(pid, 0)
    return (usage.ru_utime + usage.ru_stime) * 1000


def loader_statistics(command, env):
    result = subprocess.run(command, env={**env, "LD_DEBUG": "statistics"}, capture_output=True, text=True)
    lines = [line.split(":", 1)[1].strip() for line in result.stderr.splitlines()
             if "startup time in dynamic loader" in line or "number of relocations:" in line
             or "relative relocations" in line]
    return "; ".join(lines)


def main():
    build = os.environ.get("QUORVANE_BUILD", os.path.join(HERE, "..", "..", "build-e2e"))
    p = argparse.ArgumentParser()
    p.add_argument("--program", default=os.path.join(build, "alert-monitor-gui", "quorvane-monitor"))
    p.add_argument("--floor-program", default=os.path.join(build, "bench", "startup_floor"))
    p.add_argument("--alternate-program", metavar="PATH")
    p.add_argument("--runs", type=int, default=40)
    args = p.parse_args()

    home = "/tmp/quorvane-bench-loader"
    os.makedirs(home, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    programs = [("program", [args.program]), ("floor", [args.floor_program])]
    if args.alternate_program:
        programs.append(("alternate program", [args.alternate_program]))
    null = open(os.devnull, "wb")
    results = {name: [] for name, _ in programs}
    for name, command in programs:  # warms the file cache
        subprocess.run(command, env=env, stdout=null, stderr=null)
    saved = os.dup(2), os.dup(1)
    os.dup2(null.fileno(), 1)
    os.dup2(null.fileno(), 2)
    try:
        for _ in range(args.runs):
            for name, command in programs:
                results[name].append(cpu_ms(command, env))
    finally:
        os.dup2(saved[0], 2)
        os.dup2(saved[1], 1)
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    floor = statistics.median(results["floor"])
    for name, command in programs:
        m = statistics.median(results[name])
        print(f"{name}: CPU median {m:.1f} ms over {args.runs} starts without a display"
              + ("" if name == "floor" else f", {m / floor:.3f} x the floor, {m - floor:+.1f} ms"))
        print(f"  loader: {loader_statistics(command, env)}")


if __name__ == "__main__":
    sys.exit(main())
