#!/usr/bin/env node
// Page burst benchmark: 1,000 alerts a second for 10 seconds (max_alerts 1000) into the page in headless
// Chromium, delivered in batches every 10 ms as the shell delivers events per main-loop iteration.
// Prints the frame times (median, 95th percentile, worst; from requestAnimationFrame timestamps) and the
// diagnostics lines for slow renders and a blocked script thread.
// Usage: node bench/page/burst.mjs [--rate N] [--seconds S]   (assets prepared into build-page-assets first)
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import {
  ROOT, ASSET_DIR, startServer, launchBrowser, openPage, defaultResponses, makeAlert, DEFAULT_SETTINGS,
} from '../../tests/page/harness.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const rate = arg('--rate', 1000);
const seconds = arg('--seconds', 10);

execFileSync(process.execPath, [path.join(ROOT, 'scripts', 'page-assets.mjs'), ASSET_DIR], { stdio: 'inherit' });
const server = await startServer();
const browser = await launchBrowser();
const { page, consoleLines } = await openPage(browser, server, {
  responses: defaultResponses({ get_settings: { ...DEFAULT_SETTINGS, max_alerts: 1000 } }),
});

page.on('crash', () => console.error('page crashed'));
const types = ['hod_break', 'lod_break', 'volume_acceleration', 'top_reversal', 'squeeze', 'open_momentum'];
const templates = Array.from({ length: 200 }, (_, i) => makeAlert({
  symbol: `S${String(i % 150).padStart(3, '0')}`,
  alert_type: types[i % types.length],
  tier_display: 'ABC'[i % 3],
  country: ['US', 'CN', 'CA', 'IL'][i % 4],
  float_shares: 500000 + i * 400000,
  float_display: `${(0.5 + i * 0.4).toFixed(1)}M`,
  company_name: `Company ${i} Holdings`,
  sector: 'Technology',
  industry: 'Software',
  data_source: 'feed',
  break_count: i % 7,
  acceleration_ratio: (i % 9) * 0.8,
  session_volume_display: '2.1M',
  has_breaking_news: i % 5 === 0,
  news_headline: i % 5 === 0 ? `Company ${i} announces results` : undefined,
  breaking_news_keywords: i % 5 === 0 ? ['FDA', 'AI'] : [],
  vwap_distance_pct: (i % 11) - 5,
}));

const result = await page.evaluate(async ({ templates, rate, seconds }) => {
  const frames = [];
  let running = true;
  const onFrame = (t) => {
    frames.push(t);
    if (running) requestAnimationFrame(onFrame);
  };
  requestAnimationFrame(onFrame);
  const batchMs = 10;
  const perBatch = Math.round((rate * batchMs) / 1000);
  const batches = Math.round((seconds * 1000) / batchMs);
  let sent = 0;
  const t0 = performance.now();
  await new Promise((resolve) => {
    let n = 0;
    const timer = setInterval(() => {
      for (let i = 0; i < perBatch; i++) {
        const a = { ...templates[sent % templates.length], timestamp: new Date().toISOString() };
        window.__emit('new-alert', a);
        sent += 1;
      }
      n += 1;
      if (n >= batches) {
        clearInterval(timer);
        resolve();
      }
    }, batchMs);
  });
  const elapsed = performance.now() - t0;
  await new Promise((r) => setTimeout(r, 300));
  running = false;
  const deltas = frames.slice(1).map((t, i) => t - frames[i]);
  return { sent, elapsed, deltas, rows: document.querySelectorAll('#alert-tbody tr').length,
    total: document.getElementById('stat-total-count').textContent };
}, { templates, rate, seconds });

const sorted = [...result.deltas].sort((a, b) => a - b);
const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
const diag = consoleLines.filter((l) => l.startsWith('[DIAG] _flushRenders took') || l.startsWith('[DIAG] JS thread was blocked') || l.startsWith('[DIAG] renderAlerts took'));
console.log(`alerts sent: ${result.sent} in ${(result.elapsed / 1000).toFixed(1)} s (${(result.sent / (result.elapsed / 1000)).toFixed(0)}/s)`);
console.log(`frames: ${sorted.length}  median ${pct(0.5).toFixed(1)} ms  p95 ${pct(0.95).toFixed(1)} ms  worst ${sorted.at(-1).toFixed(1)} ms`);
console.log(`table rows at end: ${result.rows}  alerts held: ${result.total}`);
console.log(`slow-render / blocked diagnostics: ${diag.length}`);
for (const l of diag.slice(0, 10)) console.log(`  ${l}`);
console.log(`target (none, worst frame < 50 ms): ${diag.length === 0 && sorted.at(-1) < 50 ? 'met' : 'NOT met'}`);
await page.close();
await browser.close();
await server.close();
