#!/usr/bin/env node
// Page burst benchmark: alerts at a fixed rate (default 1,000 a second for 10 seconds, max_alerts 1000) into
// the page in headless Chromium, delivered every 10 ms as the shell delivers events per main-loop iteration;
// a page that falls behind gets the backlog in the next delivery.
// Prints the rate the page kept up with, the frame times (median, 95th percentile, worst; from
// requestAnimationFrame timestamps in the page), the main-thread time split (script, style, layout) and the
// diagnostics lines for slow renders and a blocked script thread.
// Usage: node bench/page/burst.mjs [--rate N] [--seconds S] [--profile] [--trace] [--css TEXT] [--assets-ready]
//   --profile also records a CPU profile and prints the functions with the most self time;
//   --trace also records a Chromium trace and prints the CPU of the renderer's busy main frames (median, p90,
//     worst) and the time per rendering step (style, layout, pre-paint, paint, ...) on the renderer's threads
//     (and saves the trace events to $BURST_TRACE_FILE when set);
//   --css adds a style sheet to the page before the burst (to try a layout change without editing the page);
//   --assets-ready uses PAGE_ASSET_DIR as it is (for example an older page for a comparison).
// Assets: PAGE_ASSET_DIR (default build-page-assets) is prepared from the page files first.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import os from 'node:os';
import fs from 'node:fs';
import { ROOT, ASSET_DIR, startServer, launchBrowser, openPage, defaultResponses, DEFAULT_SETTINGS } from '../../tests/page/harness.mjs';
import { burstTemplates, inPageBurst, frameSummary, isSlowDiag, numberOption as arg } from './burst-common.mjs';

const rate = arg('--rate', 1000);
const seconds = arg('--seconds', 10);
const profile = process.argv.includes('--profile');
const trace = process.argv.includes('--trace');
const cssIndex = process.argv.indexOf('--css');
const extraCss = cssIndex > 0 ? process.argv[cssIndex + 1] : null;

if (!process.argv.includes('--assets-ready')) {
  execFileSync(process.execPath, [path.join(ROOT, 'scripts', 'page-assets.mjs'), ASSET_DIR], { stdio: 'inherit' });
}
const server = await startServer();
const browser = await launchBrowser();
const { page, consoleLines } = await openPage(browser, server, {
  responses: defaultResponses({ get_settings: { ...DEFAULT_SETTINGS, max_alerts: 1000 } }),
});
page.on('crash', () => console.error('page crashed'));
if (extraCss) await page.addStyleTag({ content: extraCss });

const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');
const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
if (profile) {
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
}
const traceEvents = [];
if (trace) {
  cdp.on('Tracing.dataCollected', ({ value }) => traceEvents.push(...value));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'cc', 'viz'] },
  });
}
const load = os.loadavg()[0];
const before = await metrics();
const result = await page.evaluate(inPageBurst, { templates: burstTemplates(), rate, seconds, batchMs: 10 });
const after = await metrics();

const f = frameSummary(result.deltas);
const diag = consoleLines.filter(isSlowDiag);
const busy = (name) => `${((after[name] - before[name]) * 1000).toFixed(0)} ms`;
console.log(`load average at start: ${load.toFixed(2)}`);
console.log(`alerts sent: ${result.sent} in ${(result.elapsed / 1000).toFixed(1)} s incl. showing the last ` +
  `(kept up with ${(result.sent / (result.elapsed / 1000)).toFixed(0)}/s); the last shown ${result.lag.toFixed(0)} ms ` +
  `after it was sent; largest delivery backlog ${result.maxBacklog}; rows of ${result.shown} alerts inserted`);
console.log(`frames: ${f.count}  median ${f.median.toFixed(1)} ms  p95 ${f.p95.toFixed(1)} ms  worst ${f.worst.toFixed(1)} ms`);
// A frame longer than two refresh periods (60 Hz, with 1 ms for the timer's jitter) missed at least two
// refreshes.
const longFrames = result.deltas.filter((d) => d > 2 * (1000 / 60) + 1).length;
console.log(`frames longer than two refresh periods: ${longFrames} of ${f.count} ` +
  `(${(100 * longFrames / Math.max(1, f.count)).toFixed(2)} %)`);
console.log(`slowest frames (ended at, length): ${result.slowest.map((x) => `${(x.at / 1000).toFixed(2)} s ${x.ms.toFixed(0)} ms`).join(', ')}`);
console.log(`main thread: script ${busy('ScriptDuration')}, style ${busy('RecalcStyleDuration')}, layout ${busy('LayoutDuration')}, ` +
  `all tasks ${busy('TaskDuration')} (wall); CPU time: main thread ${busy('ThreadTime')}, renderer process ${busy('ProcessTime')}`);
console.log(`table rows at end: ${result.rows}  alerts held: ${result.total}`);
console.log(`slow-render / blocked diagnostics: ${diag.length}`);
for (const l of diag.slice(0, 10)) console.log(`  ${l}`);
console.log(`target (none, worst frame < 50 ms): ${diag.length === 0 && f.worst < 50 ? 'met' : 'NOT met'}`);

if (trace) {
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  await complete;
  if (process.env.BURST_TRACE_FILE) fs.writeFileSync(process.env.BURST_TRACE_FILE, JSON.stringify(traceEvents));
  // Complete events ('X') and begin/end pairs ('B'/'E') per thread; time per event name (nested events are
  // counted in their own line and in their parents').
  const threadNames = new Map();
  for (const e of traceEvents) if (e.ph === 'M' && e.name === 'thread_name') threadNames.set(`${e.pid}:${e.tid}`, e.args.name);
  const sums = new Map();
  const open = new Map();
  const add = (e, dur, cpu) => {
    const key = `${threadNames.get(`${e.pid}:${e.tid}`) || e.tid}  ${e.name}`;
    const s = sums.get(key) || { ms: 0, cpu: 0, n: 0 };
    s.ms += dur / 1000;
    s.cpu += cpu / 1000;
    s.n += 1;
    sums.set(key, s);
  };
  for (const e of traceEvents) {
    if (e.ph === 'X' && e.dur) add(e, e.dur, e.tdur ?? e.dur);
    else if (e.ph === 'B') open.set(`${e.pid}:${e.tid}:${e.name}`, e);
    else if (e.ph === 'E') {
      const b = open.get(`${e.pid}:${e.tid}:${e.name}`);
      if (b) add(b, e.ts - b.ts, b.tts !== undefined && e.tts !== undefined ? e.tts - b.tts : e.ts - b.ts);
    }
  }
  // Thread (CPU) time depends much less on what else the machine runs than wall time does: the CPU of each main
  // frame of the renderer (script, style, layout, paint) compares pages on a loaded machine where frame lengths
  // mostly measure the wait for a core.
  const frameCpu = traceEvents
    .filter((e) => e.ph === 'X' && e.name === 'ProxyMain::BeginMainFrame' && threadNames.get(`${e.pid}:${e.tid}`) === 'CrRendererMain')
    .map((e) => ({ at: e.ts, cpu: (e.tdur ?? e.dur) / 1000 }))
    .sort((a, b) => a.at - b.at);
  const busyFrames = frameCpu.filter((x) => x.cpu > 15).map((x) => x.cpu).sort((a, b) => a - b);
  if (busyFrames.length > 0) {
    const at = (p) => busyFrames[Math.min(busyFrames.length - 1, Math.floor(p * busyFrames.length))];
    console.log(`main frames over 15 ms of CPU: ${busyFrames.length}; CPU median ${at(0.5).toFixed(1)} ms, p90 ` +
      `${at(0.9).toFixed(1)} ms, worst ${busyFrames.at(-1).toFixed(1)} ms (tracing included)`);
  }
  console.log(`trace, time per event over ${f.count} frames (wall, thread CPU, CPU per frame, count, thread, name):`);
  for (const [k, v] of [...sums].sort((a, b) => b[1].cpu - a[1].cpu).slice(0, 40)) {
    console.log(`  ${v.ms.toFixed(0).padStart(7)} ms ${v.cpu.toFixed(0).padStart(7)} ms ${(v.cpu / f.count).toFixed(1).padStart(6)} ms/frame ${String(v.n).padStart(6)}x  ${k}`);
  }
}
if (profile) {
  const { profile: p } = await cdp.send('Profiler.stop');
  // Self time per function, and total time (self and callees) per function of the page's own script.
  // The page's own script modules (the entry main.js and the modules it imports).
  const PAGE_MODULES = new Set(fs.readdirSync(path.join(ROOT, 'alert-monitor-gui', 'page')).filter((f) => f.endsWith('.js')));
  const nodes = new Map(p.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of p.nodes) for (const c of n.children || []) parent.set(c, n.id);
  const interval = (p.endTime - p.startTime) / p.samples.length / 1000;
  const label = (n) => `${n.callFrame.functionName || '(anonymous)'} ${path.basename(n.callFrame.url || '')}:${n.callFrame.lineNumber + 1}`;
  const self = new Map();
  const total = new Map();
  for (const id of p.samples) {
    const n = nodes.get(id);
    self.set(label(n), (self.get(label(n)) || 0) + interval);
    const seen = new Set();
    for (let cur = id; cur !== undefined; cur = parent.get(cur)) {
      const c = nodes.get(cur);
      if (!PAGE_MODULES.has(path.basename(c.callFrame.url || '')) || seen.has(label(c))) continue;
      seen.add(label(c));
      total.set(label(c), (total.get(label(c)) || 0) + interval);
    }
  }
  const top = (m, k) => [...m].sort((a, b) => b[1] - a[1]).slice(0, k);
  console.log('CPU profile, self time:');
  for (const [name, ms] of top(self, 20)) console.log(`  ${ms.toFixed(0).padStart(7)} ms  ${name}`);
  console.log('CPU profile, total time of the page script functions:');
  for (const [name, ms] of top(total, 15)) console.log(`  ${ms.toFixed(0).padStart(7)} ms  ${name}`);
}
await page.close();
await browser.close();
await server.close();
