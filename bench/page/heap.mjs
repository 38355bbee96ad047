#!/usr/bin/env node
// What the page holds under a long stream: alerts at a steady rate (default 200 a second for 5 minutes,
// max_alerts 5000) into the page in headless Chromium through the page tests' fake bridge; every 30 s, after a
// forced garbage collection, the JavaScript heap in use, the document's nodes and the event listeners. At the
// end a heap snapshot's largest object classes by retained size (--snapshot). A page that keeps what it
// dropped shows it here as heap or nodes rising from one sample to the next once the lists are full.
// Usage: node bench/page/heap.mjs [--rate N] [--minutes M] [--max-alerts N] [--snapshot] [--assets-ready]
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { ROOT, ASSET_DIR, startServer, launchBrowser, openPage, defaultResponses, DEFAULT_SETTINGS } from '../../tests/page/harness.mjs';
import { burstTemplates, numberOption as arg } from './burst-common.mjs';

const rate = arg('--rate', 200);
const minutes = arg('--minutes', 5);
const maxAlerts = arg('--max-alerts', 5000);
const snapshot = process.argv.includes('--snapshot');

if (!process.argv.includes('--assets-ready')) {
  execFileSync(process.execPath, [path.join(ROOT, 'scripts', 'page-assets.mjs'), ASSET_DIR], { stdio: 'inherit' });
}
const server = await startServer();
const browser = await launchBrowser();
const { page } = await openPage(browser, server, {
  responses: defaultResponses({ get_settings: { ...DEFAULT_SETTINGS, max_alerts: maxAlerts } }),
});
const cdp = await page.context().newCDPSession(page);
await cdp.send('HeapProfiler.enable');

const sample = async (label) => {
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const dom = await cdp.send('Memory.getDOMCounters');
  const held = await page.evaluate(() => ({
    rows: document.querySelectorAll('#alert-tbody tr').length,
    news: document.querySelectorAll('#news-list > *').length,
  }));
  console.log(`${label.padEnd(8)} heap used ${(heap.usedSize / 1048576).toFixed(1)} MiB of ${(heap.totalSize / 1048576).toFixed(1)} MiB | ` +
    `nodes ${dom.nodes} documents ${dom.documents} listeners ${dom.jsEventListeners} | table rows ${held.rows}, news items ${held.news}`);
};

await sample('start');
// The in-page driver: alerts (one in 16 after a breaking-news summary, one in 50 a news article) at the rate,
// every 10 ms as the shell delivers events.
await page.evaluate(({ templates, rate }) => {
  let sent = 0;
  const t0 = performance.now();
  window.__heapTimer = setInterval(() => {
    const due = Math.floor(((performance.now() - t0) * rate) / 1000);
    while (sent < due) {
      const a = { ...templates[sent % templates.length], timestamp: new Date().toISOString(), price: 1 + (sent % 997) / 10 };
      if (sent % 16 === 0) {
        window.__emit('news-context', {
          symbol: a.symbol, has_breaking_news: true, timestamp: a.timestamp, keywords: ['FDA'], news_sentiment: 0.2,
          articles: [{ article_id: `n${sent}`, headline: `${a.symbol} news ${sent}`, article_time: a.timestamp, provider: 'BZ' }],
        });
      }
      if (sent % 50 === 0) {
        window.__emit('new-news', { article_id: `a${sent}`, headline: `Headline ${sent}`, symbols: [a.symbol], article_time: a.timestamp, provider: 'BZ' });
      }
      window.__emit('new-alert', a);
      sent += 1;
    }
    window.__heapSent = sent;
  }, 10);
}, { templates: burstTemplates(), rate });

const steps = Math.max(1, Math.round(minutes * 2));
for (let i = 1; i <= steps; i++) {
  await new Promise((r) => setTimeout(r, 30000));
  const sent = await page.evaluate(() => window.__heapSent);
  await sample(`${(i / 2).toFixed(1)} min`.padEnd(8) + ` (${sent} sent)`);
}
await page.evaluate(() => clearInterval(window.__heapTimer));

if (snapshot) {
  // Only the summary is kept: the self size per constructor over the snapshot's nodes.
  const chunks = [];
  cdp.on('HeapProfiler.addHeapSnapshotChunk', ({ chunk }) => chunks.push(chunk));
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  const snap = JSON.parse(chunks.join(''));
  const meta = snap.snapshot.meta;
  const width = meta.node_fields.length;
  const nameAt = meta.node_fields.indexOf('name');
  const sizeAt = meta.node_fields.indexOf('self_size');
  const typeAt = meta.node_fields.indexOf('type');
  const types = meta.node_types[typeAt];
  const bySize = new Map();
  for (let i = 0; i < snap.nodes.length; i += width) {
    const key = `${types[snap.nodes[i + typeAt]]}:${snap.strings[snap.nodes[i + nameAt]].slice(0, 40)}`;
    const s = bySize.get(key) || { size: 0, count: 0 };
    s.size += snap.nodes[i + sizeAt];
    s.count += 1;
    bySize.set(key, s);
  }
  console.log('largest self sizes by class:');
  for (const [k, v] of [...bySize].sort((a, b) => b[1].size - a[1].size).slice(0, 25)) {
    console.log(`  ${(v.size / 1048576).toFixed(2).padStart(8)} MiB  ${String(v.count).padStart(8)}  ${k}`);
  }
}
await page.close();
await browser.close();
await server.close();
