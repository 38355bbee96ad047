"""Shared parts of the scripts that run the real program under Xvfb through the end-to-end harness: the
command-line options naming the binaries and the artifacts folder, and the check that the binaries exist.

--page DIR serves the page from a prepared asset folder (scripts/page-assets.mjs) instead of the one packed into
the program, through GLib's resource overlays, so that two versions of the page can be compared in alternating
runs of one binary (the same as setting G_RESOURCE_OVERLAYS=/com/quorvane/monitor/page=DIR)."""

import argparse
import os
import shutil
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))


def program_parser(doc, artifacts):
    """An argument parser with --program, --server (default: the test build in build-page), --driver, --xvfb,
    --artifacts and --version-text."""
    p = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    build = os.path.join(ROOT, "build-page")
    p.add_argument("--program", default=os.path.join(build, "alert-monitor-gui", "quorvane-monitor"))
    p.add_argument("--server", default=os.path.join(build, "tools", "alert-server", "alert-server"))
    p.add_argument("--driver", default=shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver")
    p.add_argument("--xvfb", default=shutil.which("Xvfb") or "/usr/bin/Xvfb")
    p.add_argument("--artifacts", default=artifacts)
    p.add_argument("--version-text", default="")
    p.add_argument("--page", default=None, metavar="DIR", help="serve the page from this asset folder")
    return p


def binaries_missing(args):
    """True (after saying so) when the program or the alert server has not been built, or the --page folder
    has no page. Also puts the --page overlay into the environment that the program inherits."""
    if args.page:
        if not os.path.isfile(os.path.join(args.page, "index.html")):
            print(f"no index.html in {args.page}; prepare it with scripts/page-assets.mjs", file=sys.stderr)
            return True
        os.environ["G_RESOURCE_OVERLAYS"] = f"/com/quorvane/monitor/page={os.path.abspath(args.page)}"
    for path in (args.program, args.server):
        if not os.path.exists(path):
            print(f"missing {path}; build the targets quorvane-monitor and alert-server with "
                  "-DQUORVANE_TEST_BUILD=ON first", file=sys.stderr)
            return True
    return False
