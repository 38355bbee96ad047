"""Shared pieces of the program-level benchmarks: the end-to-end harness (private X server, D-Bus session
with gnome-keyring, home folder, local alert server) and small statistics helpers."""

import argparse
import copy
import datetime
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import harness  # noqa: E402  (tests/e2e/harness.py)


def parse_args(extra=None):
    root = os.path.abspath(os.path.join(HERE, "..", ".."))
    build = os.environ.get("QUORVANE_BUILD", os.path.join(root, "build-e2e"))
    p = argparse.ArgumentParser()
    p.add_argument("--program", default=os.path.join(build, "alert-monitor-gui", "quorvane-monitor"))
    p.add_argument("--server", default=os.path.join(build, "tools", "alert-server", "alert-server"))
    p.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    p.add_argument("--xvfb", default="/usr/bin/Xvfb")
    p.add_argument("--artifacts", default="/tmp/quorvane-bench-shell")
    if extra:
        extra(p)
    return p.parse_args()


class Host(harness.Stack):
    """The harness's private desktop and alert server without WebDriver: the benchmark starts the program."""

    def __init__(self, args, **options):
        super().__init__(args, launch=False, **options)


def cpu_seconds(pid):
    """User and system CPU time of a process so far (0 when it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def comm(pid):
    """The command name of a process ("" when it is gone)."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def web_processes(pid):
    """The WebKit web processes below `pid`."""
    return [p for p in descendants(pid) if comm(p).startswith("WebKitWebProces")]


def stream_row_file(directory):
    """ALERT_ROW as `startup_floor --stream` reads it: one line of JSON text."""
    path = os.path.join(directory, "table-row.json")
    with open(path, "w") as f:
        f.write(json.dumps(ALERT_ROW, separators=(",", ":")))
    return path


def descendants(pid):
    """Every process below `pid` (children, their children, ...)."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    parents[int(name)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found, frontier = [], [pid]
    while frontier:
        kids = [p for p, parent in parents.items() if parent in frontier]
        found += kids
        frontier = kids
    return found


def log_time(line):
    """Seconds since the epoch of a log line's leading UTC time stamp (2026-12-15T10:45:47.393551Z ...)."""
    stamp = line.split(" ", 1)[0]
    return datetime.datetime.fromisoformat(stamp.rstrip("Z")).replace(tzinfo=datetime.timezone.utc).timestamp()


def percentile(values, p):
    s = sorted(values)
    if not s:
        return float("nan")
    k = min(len(s) - 1, max(0, int(round(p / 100 * (len(s) - 1)))))
    return s[k]


def median(values):
    return statistics.median(values) if values else float("nan")


def load_average():
    return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


# One alert row as the alert stream delivers it; the benchmarks vary symbol, price and time.
ALERT_ROW = {
    "timestamp": "2026-12-15T10:25:30.477+00:00", "symbol": "AAA", "alert_type": "hod_break", "alert_type_code": "H",
    "alert_type_display": "HOD Break", "price": 12.34, "move_amount": 0.21, "move_percent": 1.73, "volume": 147000,
    "volume_display": "147K", "volume_ratio": 2.72, "tier": "B", "tier_display": "B",
    "details": "New high of day on 2.7x volume", "country": "US", "float_display": "87.7M",
    "float_shares": 87709860, "short_percent": 18.95, "reverse_split_date": None, "market_cap_display": "$145M",
    "company_name": "Orion Motors Ltd.", "sector": "Consumer Cyclical", "industry": "Auto Manufacturers",
    "data_source": "sim-sip", "recommendation": "CAUTION", "confidence_score": 0.415, "historical_win_rate": 0.48,
    "sample_size": 381, "reasoning": ["Volume 2.7x above average", "Short interest 18.9%"],
    "has_breaking_news": False, "subscription_type": "realtime", "session_volume": 37544400,
    "session_volume_display": "37.5M", "vwap_distance_pct": 16.36, "move_from_close": 148.81,
}


def alert_rows(n):
    """`n` distinct rows, newest first (the cache file's order)."""
    rows = []
    base = datetime.datetime(2026, 12, 15, 10, 0, 0, tzinfo=datetime.timezone.utc)
    for i in range(n):
        row = copy.deepcopy(ALERT_ROW)
        row["symbol"] = "S" + "".join(chr(ord("A") + (i // 26 ** k) % 26) for k in range(3))
        row["price"] = round(1 + i * 0.37, 2)
        row["timestamp"] = (base + datetime.timedelta(seconds=n - i)).isoformat(timespec="milliseconds")
        row["tier"] = row["tier_display"] = "ABC"[i % 3]
        rows.append(row)
    return rows
