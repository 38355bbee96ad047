#!/usr/bin/env python3
"""Dossier benchmark in the real program (test build under Xvfb through the end-to-end harness, local alert
server, WebKitGTK with software GL). Each figure beside a reference measured in the same run, alternating:

  open: from openSymbolDossier("AAPL") to the frame after its chart's first drawing (1,000 bars of 5 s, the
        server's answer through the real bridge), against opening NEWL, which the server knows without bars
        (the same dossier with an empty chart);
  refresh: wall time of one 5 s refresh of the 1,000-bar chart (its fetch_candles through the bridge, the page's
        work and the two frames after it), against the same fetch_candles call alone with two frames, and
        against the library's own setData of the same prepared bars with two frames (WebKit offers no script
        clock of its own: the page's share is the refresh minus the fetch).

Usage: python3 bench/page/program_dossier.py [--rounds N] [--program ... --server ...]
"""

import os
import statistics
import sys

from program_common import binaries_missing, program_parser

import harness  # noqa: E402  (tests/e2e, put on the path by program_common)

OPEN = """
const [symbol, done] = arguments;
(async () => {
  const dossier = await import('./dossier.js');
  dossier.closeSymbolDossier();
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await frames();
  const status = document.getElementById('dossier-chart-status');
  const start = performance.now();
  dossier.openSymbolDossier(symbol, new Date(Date.now() - 60000).toISOString(), 0);
  await new Promise((resolve, reject) => {
    const check = () => {
      if (/ bars · |No bar data/.test(status.textContent)) resolve();
      else if (/Failed/.test(status.textContent + document.getElementById('dossier-loading').textContent))
        reject(new Error(status.textContent + ' ' + document.getElementById('dossier-loading').textContent));
      else requestAnimationFrame(check);
    };
    check();
  });
  await frames();
  return { ms: performance.now() - start, status: status.textContent };
})().then(done, (e) => done({ error: String(e) }));
"""

PREPARE = """
const done = arguments[0];
import('./chart.js').then((chart) => {
  clearInterval(chart.chartRefreshInterval);
  window.__preparedBars = {
    candles: chart.chartCandleSeries.data().map(({ time, open, high, low, close }) => ({ time, open, high, low, close })),
    volumes: chart.chartVolumeSeries.data().map(({ time, value, color }) => ({ time, value, color })),
  };
  done(window.__preparedBars.candles.length);
}, (e) => done({ error: String(e) }));
"""

REFRESH = """
const [kind, done] = arguments;
(async () => {
  const chart = await import('./chart.js');
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await frames();
  const start = performance.now();
  if (kind === 'refresh') await chart.loadChart('AAPL', true);
  else if (kind === 'fetch') await window.__QUORVANE__.invoke('fetch_candles', { symbol: 'AAPL', timeframe: '5s', limit: 1000 });
  else {
    chart.chartCandleSeries.setData(window.__preparedBars.candles);
    chart.chartVolumeSeries.setData(window.__preparedBars.volumes);
    chart.chartCandleSeries.setMarkers(chart.chartCandleSeries.markers());
  }
  await frames();
  return { ms: performance.now() - start };
})().then(done, (e) => done({ error: String(e) }));
"""


def run(stack, script, *args):
    r = stack.async_script(script, *args, timeout=120)
    if isinstance(r, dict) and "error" in r:
        raise harness.E2EError(r["error"])
    return r


def main():
    p = program_parser(__doc__, "/tmp/program-dossier")
    p.add_argument("--rounds", type=int, default=15)
    args = p.parse_args()
    if binaries_missing(args):
        return 2
    load = os.getloadavg()[0]
    with harness.Stack(args, {}, server_options=(*harness.SILENT_STREAMS, "--quiet")) as stack:
        harness.wait_for(lambda: stack.script(
            "return !document.getElementById('startup-tip').classList.contains('hidden')"), 60, "the page")
        opened = {"AAPL": [], "NEWL": []}
        statuses = set()
        for i in range(args.rounds):
            for symbol in (("AAPL", "NEWL") if i % 2 == 0 else ("NEWL", "AAPL")):
                r = run(stack, OPEN, symbol)
                opened[symbol].append(r["ms"])
                statuses.add(r["status"])
        run(stack, OPEN, "AAPL")
        bars = run(stack, PREPARE)
        times = {"refresh": [], "fetch": [], "floor": []}
        for i in range(args.rounds):
            order = ("refresh", "fetch", "floor") if i % 2 == 0 else ("floor", "fetch", "refresh")
            for kind in order:
                times[kind].append(run(stack, REFRESH, kind)["ms"])
        stack.script("import('./dossier.js').then((d) => d.closeSymbolDossier()); return null;")

    med = {k: statistics.median(v) for k, v in {**opened, **times}.items()}
    print(f"Dossier in the program, {args.rounds} alternating rounds, load {load:.2f}; chart of {bars} bars; "
          f"status lines seen: {sorted(statuses)}")
    print(f"open to drawn chart: AAPL (1,000 bars) {med['AAPL']:.1f} ms, NEWL (no bars) {med['NEWL']:.1f} ms "
          f"(ratio {med['AAPL'] / med['NEWL']:.2f})")
    print(f"one refresh of 1,000 bars with its frames: {med['refresh']:.1f} ms; the fetch alone {med['fetch']:.1f} ms "
          f"(ratio {med['refresh'] / med['fetch']:.2f}; page share {med['refresh'] - med['fetch']:.1f} ms); "
          f"library setData floor {med['floor']:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
