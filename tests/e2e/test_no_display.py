"""Start-up without a display: the program does not die inside GTK with GTK's own warning; it logs the fatal
line that the application could not be run, in its own log format on standard output, writes nothing in
GLib's format to standard error, and exits with a non-zero status."""

import argparse
import os
import subprocess
import sys
import tempfile


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    args = p.parse_known_args()[0]
    with tempfile.TemporaryDirectory(prefix="no-display-") as home:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=home, NO_COLOR="1")
        run = subprocess.run([args.program], env=env, capture_output=True, text=True, timeout=60)
    failures = []
    if run.returncode == 0:
        failures.append("exit status 0")
    fatal = [line for line in run.stdout.splitlines() if "ERROR" in line]
    if not any("fatal: the application could not be run: no display could be opened" in line for line in fatal):
        failures.append("no fatal line on standard output")
    if "Gtk-WARNING" in run.stderr or "**" in run.stderr:
        failures.append("GLib-format lines on standard error")
    if failures:
        print("FAILED: " + "; ".join(failures))
        print(f"status {run.returncode}\n--- stdout\n{run.stdout}--- stderr\n{run.stderr}")
        return 1
    print("ok:", fatal[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
