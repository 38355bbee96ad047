import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pageFixture, openPage, defaultResponses, makeAlert, calls, emit, settle, rowSymbols,
} from './harness.mjs';

const fx = pageFixture();

const HEADERS = ['Time', 'Type', 'Symbol', 'Price', '30s Vol', 'Float', 'R/S', 'Tier'];

// Newest first, as get_alerts answers. Times are UTC; the page's zone is America/New_York (UTC-05:00 in March).
const ALERTS = [
  makeAlert({ symbol: 'LOW', price: 0.5, timestamp: '2025-03-04T14:30:04.250Z', tier: 'A', tier_display: 'A',
    float_shares: 8200000, float_display: '8.2M', reverse_split_date: '2024-11-20T00:00:00Z' }),
  makeAlert({ symbol: 'QUO,"TE"', price: 12.375, volume: 1234567, timestamp: '2025-03-04T14:30:03Z',
    alert_type: 'lod_break', alert_type_code: 'L' }),
  makeAlert({ symbol: 'TIERC', price: 3, timestamp: '2025-03-04T14:30:02Z', tier: 'C', tier_display: 'C' }),
  makeAlert({ symbol: 'MUTED', price: 7, timestamp: '2025-03-04T14:30:01Z' }),
  makeAlert({ symbol: 'HIGH', price: 99.99, timestamp: '2025-03-04T14:30:00Z', alert_type: 'no_such_kind' }),
];

async function open(options = {}) {
  const opened = await openPage(fx.browser, fx.server, {
    ...options,
    responses: defaultResponses({ get_alerts: ALERTS, ...options.responses }),
  });
  opened.dialogs = [];
  opened.page.on('dialog', (d) => {
    opened.dialogs.push(d.message());
    d.accept();
  });
  return opened;
}

const exports = (page) => calls(page, 'export_alerts');

test('the export sends the rows shown: filters applied, table order, headers, raw numbers, local ISO times', async () => {
  const { page } = await open();
  // Tier C off, one symbol muted, sorted by price ascending.
  await page.click('#filter-tier-c + span');
  await page.click('#alert-tbody tr.alert-row-1[data-symbol="MUTED"]', { button: 'right', position: { x: 30, y: 8 } });
  await page.click('#ctx-mute');
  await page.click('th[data-sort="price"]');
  await page.click('th[data-sort="price"]');
  await settle(page);
  assert.deepEqual(await rowSymbols(page), ['LOW', 'QUO,"TE"', 'HIGH']);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Control+e');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'export_alerts'));
  const [call] = await exports(page);
  assert.deepEqual(call.args, {
    columns: HEADERS,
    rows: [
      ['2025-03-04T09:30:04.250-05:00', 'HOD Break', 'LOW', '0.5', '150000', '8200000', '2024-11-19T19:00:00-05:00', 'A'],
      // Commas and quotes travel as they are: the back end quotes them in the file.
      ['2025-03-04T09:30:03-05:00', 'LOD Break', 'QUO,"TE"', '12.375', '1234567', '', '', 'B'],
      ['2025-03-04T09:30:00-05:00', 'no_such_kind', 'HIGH', '99.99', '150000', '', '', 'B'],
    ],
  });
  await page.close();
});

test('the export follows the table: grouping keeps every alert, a symbol selection narrows, paused alerts wait', async () => {
  const { page } = await open();
  await page.click('#group-alerts');
  await page.click('#pause-btn');
  await emit(page, 'new-alert', makeAlert({ symbol: 'HELD', timestamp: '2025-03-04T14:31:00Z' }));
  await settle(page);
  await page.click('#export-btn');
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.name === 'export_alerts').length === 1);
  const symbols = (call) => call.args.rows.map((r) => r[2]);
  assert.deepEqual(symbols((await exports(page))[0]), ['LOW', 'QUO,"TE"', 'TIERC', 'MUTED', 'HIGH']);
  await page.click('#symbol-list .symbol-item[data-symbol="TIERC"]');
  await page.click('#export-btn');
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.name === 'export_alerts').length === 2);
  assert.deepEqual(symbols((await exports(page))[1]), ['TIERC']);
  await page.close();
});

test('the outcome is shown: a success on the button, a failure in a message box', async () => {
  const saved = await open({ responses: { export_alerts: { saved: true, path: '/tmp/a.csv', rows: 5 } } });
  await saved.page.click('#export-btn');
  await saved.page.waitForFunction(() => document.getElementById('export-btn').textContent === 'Exported!');
  assert.deepEqual(saved.dialogs, []);
  await saved.page.close();

  const cancelled = await open({ responses: { export_alerts: { saved: false } } });
  await cancelled.page.click('#export-btn');
  await cancelled.page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'export_alerts'));
  await settle(cancelled.page);
  assert.equal(await cancelled.page.textContent('#export-btn'), 'Export');
  assert.deepEqual(cancelled.dialogs, []);
  await cancelled.page.close();

  const failed = await open({ failures: ['export_alerts'] });
  await failed.page.click('#export-btn');
  await failed.page.waitForFunction(() => document.getElementById('export-btn').textContent === 'Failed!');
  assert.deepEqual(failed.dialogs, ['Failed to export alerts: export_alerts refused by test']);
  assert.equal(await failed.page.getAttribute('#export-btn', 'title'), 'Export the alerts shown to a CSV file (Ctrl+E)');
  await failed.page.close();
});
