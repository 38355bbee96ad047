#!/usr/bin/env python3
"""Screenshot of the program on the bundled demo: the local alert server in demo mode (as `./run` starts it
when no server is configured), the program (test build) under Xvfb in the end-to-end tests' private desktop,
with the settings `./run` writes for the demo; the program's window is saved some seconds (default 30) after
the alert stream has opened.

Usage (from the repository, with a test build in build-page):
  python3 bench/page/demo_screenshot.py [--seconds 30] [--out docs/demo-screenshot.png] [--dossier]
      [--program build-page/alert-monitor-gui/quorvane-monitor] [--server build-page/tools/alert-server/alert-server]
"""

import os
import re
import subprocess
import sys
import time

from program_common import ROOT, binaries_missing, program_parser
import harness  # noqa: E402  (the end-to-end stack, used as it is; program_common puts it on the path)


def parse_args():
    p = program_parser(__doc__, "/tmp/demo-screenshot")
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--out", default=os.path.join(ROOT, "docs", "demo-screenshot.png"))
    p.add_argument("--dossier", action="store_true",
                   help="open the symbol dossier on the newest alert and wait for its chart before the picture")
    return p.parse_args()


def window_screenshot(stack, path):
    """Saves the program's window (the top-level window named after the program), or the screen without one."""
    tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", stack.display], capture_output=True, text=True,
                          timeout=10).stdout
    m = re.search(r'^\s+(0x[0-9a-f]+) "quorvane Monitor[^"]*":', tree, re.M)
    target = m.group(1) if m else "root"
    subprocess.run(["import", "-display", stack.display, "-window", target, path], timeout=30, check=True)


def main():
    args = parse_args()
    if binaries_missing(args):
        return 2
    with harness.Stack(args, {"min_tier": "C", "max_alerts": 1000, "audio_alerts": True},
                       server_options=("--demo",)) as stack:
        harness.wait_for(lambda: stack.server.stats()["alerts"]["connections_open"] >= 1, 30, "the alert stream")
        time.sleep(args.seconds)
        if args.dossier:
            stack.script("document.querySelector('#alert-tbody tr.alert-row-1 td').click()")
            harness.wait_for(lambda: stack.script(
                "const c = document.querySelector('#dossier-chart canvas'); return !!c && c.width > 0"),
                20, "the dossier's chart")
            time.sleep(3)
        window_screenshot(stack, args.out)
        shown = stack.script("return [document.querySelectorAll('#alert-tbody tr.alert-row-1').length,"
                             " document.getElementById('stat-total-count').textContent]")
    print(f"saved {args.out}: {shown[0]} alert blocks in the table, {shown[1]} alerts held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
