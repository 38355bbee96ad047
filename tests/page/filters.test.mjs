import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pageFixture, openPage, defaultResponses, makeAlert, calls, rowSymbols, DEFAULT_SETTINGS,
} from './harness.mjs';

const fx = pageFixture();

const NOW = new Date('2025-03-04T15:00:00Z');
const minutesAgo = (m) => new Date(NOW.getTime() - m * 60000).toISOString();
const TYPES = [
  ['filter-hod', 'hod_break', 'show_hod_break', 'stat-hod-count'],
  ['filter-lod', 'lod_break', 'show_lod_break', 'stat-lod-count'],
  ['filter-vol', 'volume_acceleration', 'show_volume_accel', 'stat-vol-count'],
  ['filter-om', 'open_momentum', 'show_open_momentum', 'stat-om-count'],
  ['filter-top', 'top_reversal', 'show_top_reversal', 'stat-top-count'],
  ['filter-bot', 'bottom_reversal', 'show_bottom_reversal', 'stat-bot-count'],
  ['filter-squeeze', 'squeeze', 'show_squeeze', 'stat-sq-count'],
  ['filter-msq', 'micro_squeeze', 'show_micro_squeeze', 'stat-msq-count'],
  ['filter-fade', 'fade_entry', 'show_fade_entry', 'stat-fade-count'],
  ['filter-hod-rev', 'hod_reversal', 'show_hod_reversal', 'stat-hod-rev-count'],
  ['filter-lod-bnc', 'lod_bounce', 'show_lod_bounce', 'stat-lod-bnc-count'],
];
const TIERS = [['filter-tier-a', 'A', 'show_tier_a'], ['filter-tier-b', 'B', 'show_tier_b'], ['filter-tier-c', 'C', 'show_tier_c']];

function fixture() {
  const alerts = [];
  TYPES.forEach(([, type], i) => {
    for (let k = 0; k <= i % 3; k++) {
      alerts.push(makeAlert({ symbol: `T${i}`, alert_type: type, tier_display: 'ABC'[(i + k) % 3], timestamp: minutesAgo(i + k) }));
    }
  });
  alerts.push(makeAlert({ symbol: 'ODD', alert_type: 'martian', tier_display: 'Z', timestamp: minutesAgo(1) }));
  return alerts;
}

async function open(alerts = fixture()) {
  return openPage(fx.browser, fx.server, {
    responses: defaultResponses({ get_alerts: alerts }),
    beforeGoto: (p) => p.clock.setFixedTime(NOW),
  });
}

const pill = (page, id) => page.click(`#${id} + span`);

test('each type and tier filter hides its alerts and saves the whole record once per change', async () => {
  const alerts = fixture();
  const { page } = await open(alerts);
  const shown = async () => (await rowSymbols(page)).length;
  assert.equal(await shown(), alerts.length);
  let saves = 0;
  for (const [id, type, key] of TYPES) {
    await pill(page, id);
    saves += 1;
    const expected = alerts.filter((a) => a.alert_type !== type).length;
    assert.equal(await shown(), expected, id);
    const sent = await calls(page, 'update_settings');
    assert.equal(sent.length, saves, id);
    const record = sent.at(-1).args.settings;
    assert.deepEqual(Object.keys(record).sort(), Object.keys(DEFAULT_SETTINGS).sort(), id);
    assert.equal(record[key], false, id);
    assert.equal(record.api_url, DEFAULT_SETTINGS.api_url);
    await pill(page, id);
    saves += 1;
    assert.equal((await calls(page, 'update_settings')).at(-1).args.settings[key], true, id);
  }
  for (const [id, tier, key] of TIERS) {
    await pill(page, id);
    saves += 1;
    assert.equal(await shown(), alerts.filter((a) => a.tier_display !== tier).length, id);
    assert.equal((await calls(page, 'update_settings')).at(-1).args.settings[key], false, id);
    await pill(page, id);
    saves += 1;
  }
  assert.equal((await calls(page, 'update_settings')).length, saves);

  // Clear switches everything off (the unknown type and tier still pass), All switches it back on.
  await page.click('#filters-clear-btn');
  assert.deepEqual(await rowSymbols(page), ['ODD']);
  let record = (await calls(page, 'update_settings')).at(-1).args.settings;
  assert.ok([...TYPES.map((t) => t[2]), ...TIERS.map((t) => t[2])].every((k) => record[k] === false));
  assert.equal(record.max_float_filter, 0);
  await page.click('#filters-all-btn');
  assert.equal(await shown(), alerts.length);
  record = (await calls(page, 'update_settings')).at(-1).args.settings;
  assert.ok([...TYPES.map((t) => t[2]), ...TIERS.map((t) => t[2])].every((k) => record[k] === true));
  assert.equal((await calls(page, 'update_settings')).length, saves + 2);
  assert.equal(await page.$$eval('.filter-pill input[type="checkbox"]:checked', (b) => b.length), 14);

  // Statistics count every alert held per type, filtered ones included.
  await page.click('#filters-clear-btn');
  for (const [i, [, , , stat]] of TYPES.entries()) assert.equal(await page.textContent(`#${stat}`), String((i % 3) + 1), stat);
  assert.equal(await page.textContent('#stat-total-count'), String(alerts.length));
  await page.close();
});

test('a failed save keeps the filter and the next save sends the whole state', async () => {
  const { page, consoleLines } = await open();
  await page.evaluate(() => window.__fake.failures.add('update_settings'));
  await pill(page, 'filter-hod');
  assert.ok(consoleLines.some((l) => l.startsWith('Failed to save filter settings:')));
  assert.equal(await page.isChecked('#filter-hod'), false);
  await page.evaluate(() => window.__fake.failures.delete('update_settings'));
  await pill(page, 'filter-lod');
  const record = (await calls(page, 'update_settings')).at(-1).args.settings;
  assert.equal(record.show_hod_break, false);
  assert.equal(record.show_lod_break, false);
  // Pane filters save in the same way.
  await page.uncheck('#filter-news-by-symbol');
  assert.equal((await calls(page, 'update_settings')).at(-1).args.settings.filter_news_by_symbol, false);
  await page.uncheck('#filter-patterns-by-symbol');
  assert.equal((await calls(page, 'update_settings')).at(-1).args.settings.filter_patterns_by_symbol, false);
  await page.close();
});

test('float filter, banner text, banner buttons', async () => {
  const alerts = [
    makeAlert({ symbol: 'EQ', float_shares: 20000000 }),
    makeAlert({ symbol: 'ABOVE', float_shares: 20000001, alert_type: 'lod_break' }),
    makeAlert({ symbol: 'NONE', float_shares: null }),
    makeAlert({ symbol: 'BIG', float_shares: 60000000 }),
  ];
  const { page } = await open(alerts);
  await pill(page, 'filter-lod');
  await pill(page, 'filter-float-20m');
  assert.deepEqual((await rowSymbols(page)).sort(), ['EQ', 'NONE']);
  assert.equal(await page.textContent('#filter-banner-text'), 'Float ≤20M — 2 alerts hidden');
  assert.ok(await page.isVisible('#active-filter-banner'));
  assert.equal((await calls(page, 'update_settings')).at(-1).args.settings.max_float_filter, 20000000);
  await pill(page, 'filter-float-50m');
  assert.equal(await page.textContent('#filter-banner-text'), 'Float ≤50M — 1 alert hidden');
  await page.click('#filter-banner-dismiss');
  assert.ok(await page.isHidden('#active-filter-banner'));
  await pill(page, 'filter-float-10m');
  assert.ok(await page.isVisible('#active-filter-banner'));
  assert.equal(await page.textContent('#filter-banner-text'), 'Float ≤10M — 3 alerts hidden');
  await page.click('#filter-banner-clear');
  assert.ok(await page.isHidden('#active-filter-banner'));
  assert.equal(await page.isChecked('#filter-float-off'), true);
  assert.equal((await calls(page, 'update_settings')).at(-1).args.settings.max_float_filter, 0);
  assert.deepEqual((await rowSymbols(page)).sort(), ['BIG', 'EQ', 'NONE']);
  await page.close();
});

test('time range', async () => {
  const alerts = [
    makeAlert({ symbol: 'M0', timestamp: minutesAgo(0) }),
    makeAlert({ symbol: 'M5', timestamp: minutesAgo(5) }),
    makeAlert({ symbol: 'M6', timestamp: minutesAgo(6) }),
    makeAlert({ symbol: 'M59', timestamp: minutesAgo(59) }),
    makeAlert({ symbol: 'M61', timestamp: minutesAgo(61) }),
  ];
  const { page } = await open(alerts);
  for (const [label, expected] of [['5m', ['M0', 'M5']], ['15m', ['M0', 'M5', 'M6']], ['1h', ['M0', 'M5', 'M6', 'M59']],
    ['All', ['M0', 'M5', 'M6', 'M59', 'M61']]]) {
    await page.click(`.time-btn:text-is("${label}")`);
    assert.deepEqual(await rowSymbols(page), expected, label);
    assert.deepEqual(await page.$$eval('.time-btn.active', (b) => b.map((x) => x.textContent)), [label]);
  }
  assert.equal((await calls(page, 'update_settings')).length, 0);
  await page.close();
});

test('symbol list: search, plain, Ctrl and Shift clicks with a search active', async () => {
  const names = ['AAPL', 'ABC', 'BAAX', 'CAT', 'DOG', 'EEL'];
  const alerts = names.map((symbol) => makeAlert({ symbol }));
  alerts.push(makeAlert({ symbol: 'CAT' }));
  const { page } = await open(alerts);
  const listed = () => page.$$eval('#symbol-list .symbol-item', (i) => i.map((x) => x.dataset.symbol));
  const selected = () => page.$$eval('#symbol-list .symbol-item.selected', (i) => i.map((x) => x.dataset.symbol));
  const click = async (symbol, modifiers = []) => {
    await page.click(`#symbol-list .symbol-item[data-symbol="${symbol}"]`, { modifiers });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  };
  assert.deepEqual(await listed(), names);
  assert.equal(await page.textContent('#symbol-list .symbol-item[data-symbol="CAT"] .symbol-count'), '2');

  await page.fill('#symbol-search-input', 'aa');
  assert.deepEqual(await listed(), ['AAPL', 'BAAX']);
  await page.fill('#symbol-search-input', 'a');
  assert.deepEqual(await listed(), ['AAPL', 'ABC', 'BAAX', 'CAT']);
  await click('AAPL');
  await click('CAT', ['Shift']);
  await page.fill('#symbol-search-input', '');
  assert.deepEqual(await selected(), ['AAPL', 'ABC', 'BAAX', 'CAT']);
  assert.deepEqual((await rowSymbols(page)).sort(), ['AAPL', 'ABC', 'BAAX', 'CAT', 'CAT']);

  // Ctrl+Shift adds a range to the selection; the anchor stays at AAPL.
  await click('EEL', ['Control']);
  await click('DOG');
  await click('EEL', ['Control', 'Shift']);
  assert.deepEqual(await selected(), ['DOG', 'EEL']);
  await click('BAAX', ['Control', 'Shift']);
  assert.deepEqual(await selected(), ['BAAX', 'CAT', 'DOG', 'EEL']);

  // Plain clicks: one of several leaves it alone; the only selected one empties the selection.
  await click('CAT');
  assert.deepEqual(await selected(), ['CAT']);
  await click('CAT');
  assert.deepEqual(await selected(), []);
  assert.equal((await rowSymbols(page)).length, alerts.length);
  await click('ABC', ['Control']);
  await click('DOG', ['Control']);
  await click('ABC', ['Control']);
  assert.deepEqual(await selected(), ['DOG']);
  await page.click('#clear-symbols-btn');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(await selected(), []);
  assert.equal((await calls(page, 'update_settings')).length, 0);
  await page.close();
});
