#!/usr/bin/env node
// The reference of the page burst benchmark: the same burst, the same driver and the same frame measurement
// (burst-common.mjs) in headless Chromium, into a plain page with the least an alert table needs instead of the
// monitor's page: the last max_alerts alerts kept, the newest 600 as rows of eight cells, the new rows inserted
// at the top once per animation frame and the alert count shown. What its frames cost is what Chromium's
// software rendering costs this machine for such a table under such a stream.
// Usage: node bench/page/plain_burst.mjs [--rate N] [--seconds S]
import os from 'node:os';
import { launchBrowser } from '../../tests/page/harness.mjs';
import { burstTemplates, inPageBurst, frameSummary, numberOption as arg } from './burst-common.mjs';

const rate = arg('--rate', 1000);
const seconds = arg('--seconds', 10);

const PAGE = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>plain table</title><style>
body { margin: 0; font: 13px sans-serif; }
#scroller { height: 100vh; overflow-y: auto; }
table { border-collapse: collapse; width: 100%; }
td { padding: 2px 6px; border-bottom: 1px solid #ddd; white-space: nowrap; }
</style></head><body><div>alerts: <span id="stat-total-count">0</span></div><div id="scroller"><table>
<tbody id="alert-tbody"></tbody></table></div><script>
const MAX_ALERTS = 1000, MAX_ROWS = 600;
const alerts = [], pending = [], body = document.getElementById('alert-tbody'), count = document.getElementById('stat-total-count');
let queued = false;
function cell(tr, text) { const td = document.createElement('td'); td.textContent = text; tr.appendChild(td); }
function draw() {
  queued = false;
  const f = document.createDocumentFragment();
  for (let i = pending.length - 1; i >= 0; i--) {
    const a = pending[i], tr = document.createElement('tr');
    tr.className = 'alert-row-1';
    tr.dataset.symbol = a.symbol;
    cell(tr, a.timestamp.slice(11, 19)); cell(tr, a.alert_type); cell(tr, a.symbol); cell(tr, a.price.toFixed(2));
    cell(tr, a.volume_display); cell(tr, a.float_display); cell(tr, a.details); cell(tr, a.tier_display);
    f.appendChild(tr);
  }
  pending.length = 0;
  body.insertBefore(f, body.firstChild);
  while (body.rows.length > MAX_ROWS) body.lastElementChild.remove();
  count.textContent = String(alerts.length);
}
window.__emit = (event, payload) => {
  if (event !== 'new-alert') return;
  alerts.unshift(payload);
  if (alerts.length > MAX_ALERTS) alerts.length = MAX_ALERTS;
  pending.push(payload);
  if (!queued) { queued = true; requestAnimationFrame(draw); }
};
</script></body></html>`;

const browser = await launchBrowser();
const page = await browser.newPage();
await page.setContent(PAGE);
const load = os.loadavg()[0];
const result = await page.evaluate(inPageBurst, { templates: burstTemplates(), rate, seconds, batchMs: 10 });
const f = frameSummary(result.deltas);
const longFrames = result.deltas.filter((d) => d > 2 * (1000 / 60) + 1).length;
console.log(`load average at start: ${load.toFixed(2)}`);
console.log(`plain table: alerts sent ${result.sent}, rows of ${result.shown} alerts inserted, table rows at end ${result.rows}`);
console.log(`frames: ${f.count}  median ${f.median.toFixed(1)} ms  p95 ${f.p95.toFixed(1)} ms  worst ${f.worst.toFixed(1)} ms`);
console.log(`frames longer than two refresh periods: ${longFrames} of ${f.count} ` +
  `(${(100 * longFrames / Math.max(1, f.count)).toFixed(2)} %)`);
await page.close();
await browser.close();
