#!/usr/bin/env node
// Dossier benchmark in headless Chromium with the page tests' fake bridge (answers at once, so only the page
// is measured). Two figures, each beside a reference measured in the same run, in alternating pairs:
//   open: from openSymbolDossier to the frame after the chart's first drawing, with a 1,000-bar answer,
//         against the same opening with an empty candle answer (the dossier and an empty chart);
//   refresh: main-thread script time (CDP ScriptDuration) of one 5 s refresh of the 1,000-bar chart up to the
//         frame after it, against the library's own setData of the same prepared bars in the same chart (with
//         the marker set again), the floor of any refresh, and against an idle frame.
// Prints medians with the ratio to the reference.
// Usage: node bench/page/dossier.mjs [--rounds N]   (PAGE_ASSET_DIR as for the page tests; prepared first)
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import os from 'node:os';
import { ROOT, ASSET_DIR, startServer, launchBrowser } from '../../tests/page/harness.mjs';
import { openDossierPage, dossierAnswers, mergeAnswers, makeBars } from '../../tests/page/dossier-fixture.mjs';

const roundsIndex = process.argv.indexOf('--rounds');
const rounds = roundsIndex > 0 ? Number(process.argv[roundsIndex + 1]) : 15;

execFileSync(process.execPath, [path.join(ROOT, 'scripts', 'page-assets.mjs'), ASSET_DIR], { stdio: 'inherit' });
const server = await startServer();
const browser = await launchBrowser();
const byArgs = mergeAnswers(
  dossierAnswers('FULL', { bars: makeBars(1000) }),
  dossierAnswers('NONE', { bars: [] }),
);
const { page } = await openDossierPage(browser, server, { byArgs });
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');
const scriptSeconds = async () =>
  (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ScriptDuration').value;

// Opens the dossier of `symbol` and resolves with the milliseconds until the frame after the chart's drawing.
function timeOpening(symbol) {
  return page.evaluate(async (sym) => {
    const dossier = await import('./dossier.js');
    dossier.closeSymbolDossier();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const status = document.getElementById('dossier-chart-status');
    const start = performance.now();
    dossier.openSymbolDossier(sym, '2025-03-04T14:59:00Z', 10);
    await new Promise((resolve) => {
      const check = () => (/ bars · |No bar data/.test(status.textContent) ? resolve() : requestAnimationFrame(check));
      check();
    });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return performance.now() - start;
  }, symbol);
}

// Script time (ms) of `action` in the page and the two frames after it.
async function scriptTime(action) {
  const before = await scriptSeconds();
  await page.evaluate(async (kind) => {
    const chart = await import('./chart.js');
    if (kind === 'refresh') await chart.loadChart('FULL', true);
    else if (kind === 'floor') {
      const prepared = window.__preparedBars;
      chart.chartCandleSeries.setData(prepared.candles);
      chart.chartVolumeSeries.setData(prepared.volumes);
      chart.chartCandleSeries.setMarkers(chart.chartCandleSeries.markers());
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  }, action);
  return ((await scriptSeconds()) - before) * 1000;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (x) => x.toFixed(1);

const open = { full: [], none: [] };
for (let i = 0; i < rounds; i += 1) {
  // Alternate which goes first.
  const order = i % 2 ? ['none', 'full'] : ['full', 'none'];
  for (const kind of order) open[kind].push(await timeOpening(kind === 'full' ? 'FULL' : 'NONE'));
}

// The refresh runs on the open 1,000-bar chart; the timer is stopped so that only the measured refreshes run.
await timeOpening('FULL');
await page.evaluate(async () => {
  const chart = await import('./chart.js');
  clearInterval(chart.chartRefreshInterval);
  window.__preparedBars = {
    candles: chart.chartCandleSeries.data().map(({ time, open, high, low, close }) => ({ time, open, high, low, close })),
    volumes: chart.chartVolumeSeries.data().map(({ time, value, color }) => ({ time, value, color })),
  };
});
const refresh = { refresh: [], floor: [], idle: [] };
for (let i = 0; i < rounds; i += 1) {
  const order = i % 2 ? ['floor', 'idle', 'refresh'] : ['refresh', 'idle', 'floor'];
  for (const kind of order) refresh[kind].push(await scriptTime(kind));
}

const load = os.loadavg()[0].toFixed(2);
console.log(`Dossier in Chromium, ${rounds} alternating rounds, load ${load}`);
console.log(
  `open to drawn chart: 1,000 bars ${fmt(median(open.full))} ms, empty chart ${fmt(median(open.none))} ms ` +
    `(ratio ${(median(open.full) / median(open.none)).toFixed(2)})`,
);
console.log(
  `one refresh of 1,000 bars, script time with its frames: ${fmt(median(refresh.refresh))} ms; ` +
    `library setData floor ${fmt(median(refresh.floor))} ms (ratio ${(median(refresh.refresh) / median(refresh.floor)).toFixed(2)}); ` +
    `idle frames ${fmt(median(refresh.idle))} ms`,
);
await browser.close();
await server.close();
