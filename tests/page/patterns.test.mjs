import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, openPage, defaultResponses, makeAlert, emit, settle, calls } from './harness.mjs';

const fx = pageFixture();

const NOW = new Date('2025-03-04T15:00:00Z');

const pattern = (overrides = {}) => ({
  symbol: 'PAT', direction: 'long', pattern_type: 'bull_flag', entry_price: 12.5, tier: 'A',
  timestamp: '2025-03-04T14:45:10Z', ...overrides,
});

async function open(alerts = []) {
  return openPage(fx.browser, fx.server, {
    responses: defaultResponses({ get_alerts: alerts }),
    beforeGoto: (p) => p.clock.setFixedTime(NOW),
  });
}

function lines(page) {
  return page.$$eval('#pattern-list .pattern-item', (items) => items.map((i) => ({
    symbol: i.dataset.symbol,
    cls: i.className,
    spans: [...i.children].map((s) => [s.className, s.textContent]),
  })));
}

test('a pattern line shows symbol, direction, type, price, tier and time', async () => {
  const cases = [
    // [overrides, direction span, type, price, tier span, tier badge background]
    [{}, ['pattern-direction long', '▲'], 'bull flag', '@$12.50', ['pattern-tier pattern-tier-a', 'A'], 'rgb(34, 197, 94)'],
    [{ direction: 'SHORT', pattern_type: 'double_bottom_break', tier: 'b' }, ['pattern-direction short', '▼'],
      'double bottom break', '@$12.50', ['pattern-tier pattern-tier-b', 'B'], 'rgb(234, 179, 8)'],
    [{ direction: 'sideways', tier: 'Fade' }, ['pattern-direction neutral', '●'], 'bull flag', '@$12.50',
      ['pattern-tier pattern-tier-fade', 'F'], 'rgb(249, 115, 22)'],
    [{ direction: null, tier: 'x', entry_price: null }, ['pattern-direction neutral', '●'], 'bull flag', '@$0.00',
      ['pattern-tier pattern-tier-c', 'X'], 'rgb(113, 113, 122)'],
    [{ tier: '', pattern_type: null, entry_price: 3 }, ['pattern-direction long', '▲'], 'unknown', '@$3.00',
      ['pattern-tier pattern-tier-c', 'C'], 'rgb(113, 113, 122)'],
    [{ tier: undefined, pattern_type: '' }, ['pattern-direction long', '▲'], 'unknown', '@$12.50',
      ['pattern-tier pattern-tier-c', 'C'], 'rgb(113, 113, 122)'],
  ];
  const { page } = await open();
  for (const [i, [overrides]] of cases.entries()) await emit(page, 'new-pattern', pattern({ ...overrides, symbol: `P${i}` }));
  await settle(page);
  const shown = (await lines(page)).reverse();
  const badges = (await page.$$eval('#pattern-list .pattern-tier', (b) => b.map((x) => getComputedStyle(x).backgroundColor))).reverse();
  for (const [i, [overrides, direction, type, price, tier, background]] of cases.entries()) {
    const label = JSON.stringify(overrides);
    assert.deepEqual(shown[i].spans, [['pattern-symbol', `P${i}`], direction, ['pattern-type', type], ['pattern-price', price], tier,
      ['pattern-time', '09:45:10']], label);
    assert.equal(badges[i], background, label);
    // No class of the line or its spans is one of the table's row classes.
    assert.ok(!/(^|\s)tier-[a-z]/.test([shown[i].cls, ...shown[i].spans.map((s) => s[0])].join(' ')), label);
  }
  await page.close();
});

test('newest first, at most 100; the newest line flashes; the filter follows the symbol selection', async () => {
  const { page } = await open([makeAlert({ symbol: 'AAA' }), makeAlert({ symbol: 'BBB' })]);
  await page.evaluate(() => {
    for (let i = 1; i <= 101; i++) window.__emit('new-pattern', { symbol: i % 2 ? 'AAA' : 'BBB', pattern_type: `n${i}`, tier: 'C' });
  });
  await settle(page);
  let shown = await lines(page);
  assert.equal(shown.length, 100);
  assert.deepEqual([shown[0].spans[2][1], shown.at(-1).spans[2][1]], ['n101', 'n2']);
  assert.deepEqual(shown.map((l) => l.cls.includes('new-row')).indexOf(true), 0);
  assert.equal(shown.filter((l) => l.cls.includes('new-row')).length, 1);
  await page.waitForFunction(() => !document.querySelector('#pattern-list .new-row'));

  const symbols = async () => [...new Set((await lines(page)).map((l) => l.symbol))].sort();
  // Filter on, no selection: all. Filter on, BBB selected: BBB only, and no flash for a new selection.
  assert.deepEqual(await symbols(), ['AAA', 'BBB']);
  await page.click('#symbol-list .symbol-item[data-symbol="BBB"]');
  await settle(page);
  assert.deepEqual(await symbols(), ['BBB']);
  assert.equal(await page.$$eval('#pattern-list .new-row', (l) => l.length), 0);
  // Filter off with a selection: all again (and the choice is saved).
  await page.click('#filter-patterns-by-symbol');
  assert.deepEqual(await symbols(), ['AAA', 'BBB']);
  assert.equal((await calls(page, 'update_settings')).at(-1).args.settings.filter_patterns_by_symbol, false);
  await page.click('#filter-patterns-by-symbol');
  assert.deepEqual(await symbols(), ['BBB']);
  // The header's Clear leaves the pattern list alone.
  await page.click('#clear-btn');
  await settle(page);
  assert.equal((await lines(page)).length, 100);
  await page.close();
});

test('a click on a line opens the dossier of its symbol, a right-click the context menu', async () => {
  const { page } = await open();
  await emit(page, 'new-pattern', pattern({ symbol: 'LNG' }));
  await settle(page);
  await page.click('#pattern-list .pattern-item .pattern-type');
  await page.waitForSelector('#dossier-panel:not(.hidden)');
  assert.deepEqual((await calls(page, 'fetch_symbol_profile')).map((c) => c.args), [{ symbol: 'LNG' }]);
  await page.click('#dossier-close');
  await page.click('#pattern-list .pattern-item', { button: 'right' });
  await page.waitForSelector('#context-menu:not(.hidden)');
  // The symbol has pattern alerts, so the menu offers to take it off the watchlist.
  assert.ok(await page.isVisible('#ctx-remove-pattern'));
  assert.ok(await page.isHidden('#ctx-add-pattern'));
  await page.close();
});

test('a slow frame names only the sections it drew', async () => {
  const { page, consoleLines } = await openPage(fx.browser, fx.server, {
    // Every reading of the page clock is 60 ms after the previous one, so every frame counts as slow.
    beforeGoto: (p) => p.addInitScript(() => {
      let t = 0;
      performance.now = () => (t += 60);
    }),
  });
  await emit(page, 'new-pattern', pattern());
  await settle(page);
  const slow = consoleLines.filter((l) => l.startsWith('[DIAG] _flushRenders took'));
  assert.ok(slow.length > 0, consoleLines.join('\n'));
  assert.match(slow.at(-1), /^\[DIAG\] _flushRenders took \d+ms \[patterns\]$/);
  await page.close();
});
