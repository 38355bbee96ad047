import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pageFixture, openPage, pausedClock, defaultResponses, makeAlert, calls, emit, settle, rowSymbols,
  DEFAULT_SETTINGS,
} from './harness.mjs';

const fx = pageFixture();

const ALERTS = [
  makeAlert({ symbol: 'AAA', price: 1.25 }),
  makeAlert({ symbol: 'BBB' }),
  makeAlert({ symbol: 'AAA', alert_type: 'lod_break', alert_type_code: 'L' }),
  makeAlert({ symbol: 'CCC' }),
].reverse();

async function open(options = {}) {
  return openPage(fx.browser, fx.server, {
    ...options,
    responses: defaultResponses({ get_alerts: ALERTS, ...options.responses }),
  });
}

const hidden = (page, id) => page.$eval(`#${id}`, (e) => e.classList.contains('hidden'));
const count = async (page, name) => (await calls(page, name)).length;

async function rightClickRow(page, symbol) {
  const row = page.locator(`#alert-tbody tr.alert-row-1[data-symbol="${symbol}"]`).first();
  await row.click({ button: 'right', position: { x: 30, y: 8 } });
  return row.boundingBox();
}

test('the keys act by the first matching rule, and not while typing in an input', async () => {
  const { page } = await open();
  const state = () => page.evaluate(() => ({
    paused: document.getElementById('pause-btn').textContent,
    grouped: document.getElementById('group-alerts').checked,
    settings: !document.getElementById('settings-modal').classList.contains('hidden'),
    devtools: window.__fake.calls.filter((c) => c.name === 'open_devtools').length,
    close: window.__fake.calls.filter((c) => c.name === 'close_window').length,
    exported: window.__fake.calls.filter((c) => c.name === 'export_alerts').length,
  }));
  // [key, change it makes, default suppressed]
  const cases = [
    ['Control+Shift+D', { devtools: 1 }, true],
    ['Control+Shift+i', { devtools: 1 }, true],
    ['Control+Shift+I', { devtools: 1 }, true],
    ['Space', { paused: 'Resume (0)' }, true],
    ['g', { grouped: true }, true],
    ['G', { grouped: true }, true],
    ['Escape', { settings: true }, false],
    ['Control+w', { close: 1 }, true],
    ['Control+W', { close: 1 }, true],
    ['Control+e', { exported: 1 }, true],
    ['Control+E', { exported: 1 }, true],
    ['e', {}, false],
    ['x', {}, false],
  ];
  const typing = ['#symbol-search-input', '#dossier-search-input', '#always-on-top', '#filter-float-off'];
  await page.evaluate(() => document.addEventListener('keydown', (e) => { window.__prevented = e.defaultPrevented; }));
  for (const [key, change, prevented] of cases) {
    // From an input of any kind: nothing.
    for (const target of typing) {
      await page.focus(target);
      const before = await state();
      await page.keyboard.press(key);
      assert.deepEqual(await state(), before, `${key} in ${target}`);
    }
    await page.evaluate(() => document.activeElement.blur());
    const before = await state();
    await page.keyboard.press(key);
    const after = await state();
    assert.equal(await page.evaluate(() => window.__prevented), prevented, `${key} default`);
    const expected = { ...before };
    for (const [k, v] of Object.entries(change)) expected[k] = typeof v === 'number' ? before[k] + v : v;
    assert.deepEqual(after, expected, key);
    // Undo what the key did so the next case starts from the same state.
    if (change.paused) await page.click('#pause-btn');
    if (change.grouped) await page.click('#group-alerts');
    if (change.settings) await page.click('#settings-cancel');
  }
  // A letter typed on a choice of the settings form is the choice's own.
  await page.click('#settings-btn');
  await page.focus('#float-color-scheme');
  await page.keyboard.press('g');
  assert.equal((await state()).grouped, false);
  await page.click('#settings-cancel');
  // A space typed into the search field stays there.
  await page.fill('#symbol-search-input', '');
  await page.focus('#symbol-search-input');
  await page.keyboard.type('A A');
  assert.equal(await page.inputValue('#symbol-search-input'), 'A A');
  await page.close();
});

test('Space on a focused button pauses once; pause buffers alerts and resume puts them on top', async () => {
  const { page } = await open({ responses: { get_settings: { ...DEFAULT_SETTINGS, max_alerts: 5 } } });
  await page.click('#pause-btn');
  assert.equal(await page.textContent('#pause-btn'), 'Resume (0)');
  assert.equal(await page.$eval('#pause-btn', (b) => b.classList.contains('paused')), true);
  const held = [makeAlert({ symbol: 'NEW1' }), makeAlert({ symbol: 'NEW2' }), makeAlert({ symbol: 'NEW3' })];
  for (const a of held) await emit(page, 'new-alert', a);
  await settle(page);
  assert.equal(await page.textContent('#pause-btn'), 'Resume (3)');
  assert.deepEqual(await rowSymbols(page), ['CCC', 'AAA', 'BBB', 'AAA']);
  assert.equal(await page.textContent('#stat-total-count'), '4');
  // The focus is still on the button: Space resumes once (no second toggle by the button's own activation).
  await page.keyboard.press('Space');
  await settle(page);
  assert.equal(await page.textContent('#pause-btn'), 'Pause');
  assert.equal(await page.$eval('#pause-btn', (b) => b.classList.contains('paused')), false);
  // Newest first, cut to max_alerts; the resumed rows do not flash.
  assert.deepEqual(await rowSymbols(page), ['NEW3', 'NEW2', 'NEW1', 'CCC', 'AAA']);
  assert.equal(await page.$$eval('#alert-tbody tr.new-row', (r) => r.length), 0);
  assert.equal(await page.textContent('#stat-total-count'), '5');
  assert.deepEqual(await page.$$eval('#symbol-list .symbol-item', (items) => items.map((i) => i.dataset.symbol)),
    ['AAA', 'CCC', 'NEW1', 'NEW2', 'NEW3']);
  await page.close();
});

test('the context menu opens at the pointer for its target and closes on a click outside', async () => {
  const { page } = await open();
  await emit(page, 'new-pattern', { symbol: 'BBB', pattern_type: 'bull_flag', direction: 'long', entry_price: 1,
    tier: 'a', timestamp: '2025-03-04T14:30:00Z' });
  const box = await rightClickRow(page, 'AAA');
  const menuBox = await page.locator('#context-menu').boundingBox();
  assert.deepEqual([Math.round(menuBox.x), Math.round(menuBox.y)], [Math.round(box.x + 30), Math.round(box.y + 8)]);
  assert.equal(await page.textContent('#ctx-mute'), 'Mute Symbol');
  assert.deepEqual([await hidden(page, 'ctx-add-pattern'), await hidden(page, 'ctx-remove-pattern')], [false, true]);
  await page.mouse.click(5, 5);
  assert.equal(await hidden(page, 'context-menu'), true);

  // A symbol with a pattern alert offers removal; the symbol list's entries open the menu too.
  await page.locator('#symbol-list .symbol-item[data-symbol="BBB"]').click({ button: 'right' });
  assert.deepEqual([await hidden(page, 'ctx-add-pattern'), await hidden(page, 'ctx-remove-pattern')], [true, false]);
  await page.click('#ctx-tradingview');
  await page.waitForFunction(() => document.getElementById('context-menu').classList.contains('hidden'));
  assert.deepEqual((await calls(page, 'open_tradingview')).map((c) => c.args), [{ symbol: 'BBB' }]);
  await page.close();
});

test('muting hides the symbol\'s rows and strikes it through in the list; Unmute All brings all back', async () => {
  const { page } = await open();
  await rightClickRow(page, 'AAA');
  await page.click('#ctx-mute');
  assert.equal(await hidden(page, 'context-menu'), true);
  assert.deepEqual(await rowSymbols(page), ['CCC', 'BBB']);
  const entry = '#symbol-list .symbol-item[data-symbol="AAA"]';
  assert.equal(await page.$eval(entry, (e) => e.classList.contains('muted')), true);
  assert.equal(await page.$eval(entry, (e) => getComputedStyle(e).textDecorationLine), 'line-through');
  assert.equal(await page.$eval(`${entry} .symbol-count`, (e) => e.textContent), '2');
  assert.equal(await page.textContent('#stat-total-count'), '4');
  assert.deepEqual([await hidden(page, 'unmute-all-btn'), await page.textContent('#unmute-all-btn')], [false, 'Unmute (1)']);

  await page.locator(entry).click({ button: 'right' });
  assert.equal(await page.textContent('#ctx-mute'), 'Unmute Symbol');
  await page.mouse.click(5, 5);
  await rightClickRow(page, 'BBB');
  await page.click('#ctx-mute');
  assert.equal(await page.textContent('#unmute-all-btn'), 'Unmute (2)');
  assert.deepEqual(await rowSymbols(page), ['CCC']);
  await page.click('#unmute-all-btn');
  assert.equal(await hidden(page, 'unmute-all-btn'), true);
  assert.deepEqual(await rowSymbols(page), ['CCC', 'AAA', 'BBB', 'AAA']);
  await page.close();
});

test('watchlist entries show the outcome for a second and hide the menu when the command completes', async () => {
  // [entry, command, result or failure, text shown, console line]
  const cases = [
    ['ctx-add-pattern', 'add_to_pattern_watchlist', 'Added AAA to pattern watchlist', 'Added!', 'Added AAA to pattern watchlist'],
    ['ctx-add-pattern', 'add_to_pattern_watchlist', null, 'Failed!', 'Failed to add symbol to pattern watchlist:'],
    ['ctx-remove-pattern', 'remove_from_pattern_watchlist', 'Removed AAA from pattern watchlist', 'Removed!', 'Removed AAA from pattern watchlist'],
    ['ctx-remove-pattern', 'remove_from_pattern_watchlist', null, 'Failed!', 'Failed to remove symbol from pattern watchlist:'],
  ];
  for (const [id, command, result, shownText, line] of cases) {
    const { page, consoleLines } = await open({
      responses: { [command]: result },
      failures: result === null ? [command] : [],
      beforeGoto: pausedClock(new Date('2025-03-04T15:00:00Z')),
    });
    if (id === 'ctx-remove-pattern') {
      await emit(page, 'new-pattern', { symbol: 'AAA', pattern_type: 'bull_flag', direction: 'long', timestamp: '2025-03-04T14:30:00Z' });
    }
    const text = await page.textContent(`#${id}`);
    await rightClickRow(page, 'AAA');
    await page.click(`#${id}`);
    await page.waitForFunction(() => document.getElementById('context-menu').classList.contains('hidden'));
    assert.deepEqual((await calls(page, command)).map((c) => c.args), [{ symbol: 'AAA' }]);
    assert.equal(await page.textContent(`#${id}`), shownText, id);
    assert.ok(consoleLines.some((l) => l.startsWith(line)), line);
    await page.clock.runFor(999);
    assert.equal(await page.textContent(`#${id}`), shownText);
    await page.clock.runFor(2);
    assert.equal(await page.textContent(`#${id}`), text);
    await page.close();
  }
});

test('Copy Symbol writes the symbol to the clipboard; a refused clipboard only logs', async () => {
  const { page, consoleLines } = await open();
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await rightClickRow(page, 'CCC');
  await page.click('#ctx-copy');
  await page.waitForFunction(() => document.getElementById('context-menu').classList.contains('hidden'));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'CCC');

  await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
  await rightClickRow(page, 'BBB');
  await page.click('#ctx-copy');
  await page.waitForFunction(() => document.getElementById('context-menu').classList.contains('hidden'));
  assert.ok(consoleLines.some((l) => l.startsWith('Failed to copy symbol:')));
  await page.close();
});

// The panes of a 1004 px wide window are 1004 px wide.
async function openForResize(options = {}) {
  const opened = await open(options);
  await opened.page.setViewportSize({ width: 1004, height: 900 });
  return opened;
}
const paneSizes = (page) => page.evaluate(() => ({
  height: document.getElementById('bottom-panes').getBoundingClientRect().height,
  news: document.getElementById('news-pane').getBoundingClientRect().width,
  pattern: document.getElementById('pattern-pane').getBoundingClientRect().width,
}));

async function drag(page, id, dx, dy) {
  const box = await page.locator(`#${id}`).boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + dy);
  await page.mouse.up();
}

test('the height handle keeps the panes between 100 and 600 px; both sizes are saved after each drag', async () => {
  const { page } = await openForResize();
  assert.equal((await paneSizes(page)).height, 200);
  // [pixels dragged up, height]
  for (const [up, height] of [[500, 600], [-700, 100], [150, 250]]) {
    const saves = await count(page, 'update_settings');
    await drag(page, 'resize-handle-h', 0, -up);
    assert.equal((await paneSizes(page)).height, height);
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.name === 'update_settings').length === n + 1, saves);
    const saved = (await calls(page, 'update_settings')).at(-1).args.settings;
    assert.equal(saved.bottom_panes_height, height);
    assert.ok(Math.abs(saved.pattern_pane_ratio - 1 / 3) < 0.01, `ratio ${saved.pattern_pane_ratio}`);
  }
  await page.close();
});

test('the width handle keeps both panes at least 100 px wide and saves the pattern pane\'s share', async () => {
  const { page } = await openForResize();
  const start = await paneSizes(page);
  assert.equal(start.pattern + start.news + 4, 1004);
  // Narrowing the news pane below 100 px stops at 100.
  await drag(page, 'resize-handle-v', 640, 0);
  assert.equal((await paneSizes(page)).news, 100);
  // A widening that would leave the pattern pane under 100 px is not applied.
  await drag(page, 'resize-handle-v', -850, 0);
  assert.equal((await paneSizes(page)).news, 100);
  await drag(page, 'resize-handle-v', -600, 0);
  assert.deepEqual(await paneSizes(page), { height: 200, news: 700, pattern: 300 });
  const saved = (await calls(page, 'update_settings')).at(-1).args.settings;
  assert.deepEqual([saved.bottom_panes_height, saved.pattern_pane_ratio], [200, 0.3]);
  // The news pane keeps its width when the window grows.
  await page.setViewportSize({ width: 1204, height: 900 });
  assert.deepEqual(await paneSizes(page), { height: 200, news: 700, pattern: 500 });
  await page.close();
});

test('saved sizes are applied at start-up; a refused save only logs; without settings nothing is saved', async () => {
  const saved = await openForResize({
    responses: { get_settings: { ...DEFAULT_SETTINGS, bottom_panes_height: 321, pattern_pane_ratio: 0.25 } },
    failures: ['update_settings'],
  });
  // Applied at the window width of start-up (1400 px): the pattern pane's share is 0.25.
  await saved.page.setViewportSize({ width: 1400, height: 900 });
  assert.deepEqual(await paneSizes(saved.page), { height: 321, news: 1047, pattern: 349 });
  await drag(saved.page, 'resize-handle-h', 0, -10);
  await saved.page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'update_settings'));
  await saved.page.waitForTimeout(50);
  assert.ok(saved.consoleLines.some((l) => l.startsWith('Failed to save resize settings:')));
  await saved.page.close();

  const none = await openForResize({ failures: ['get_settings'] });
  await drag(none.page, 'resize-handle-h', 0, -50);
  assert.equal((await paneSizes(none.page)).height, 250);
  assert.equal(await count(none.page, 'update_settings'), 0);
  await none.page.close();
});

test('Always on Top sends its state; Reconnect shows the reconnecting badge, and Disconnected on failure', async () => {
  const { page, consoleLines } = await open({ failures: ['set_always_on_top'] });
  await page.click('#always-on-top');
  await page.click('#always-on-top');
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.name === 'set_always_on_top').length === 2);
  assert.deepEqual((await calls(page, 'set_always_on_top')).map((c) => c.args), [{ enabled: true }, { enabled: false }]);
  assert.ok(consoleLines.some((l) => l.startsWith('Failed to set always-on-top:')));

  await page.click('#reconnect-btn');
  assert.deepEqual(await page.$eval('#connection-status', (b) => [b.textContent, b.className]), ['Reconnecting...', 'status reconnecting']);
  assert.equal(await count(page, 'reconnect'), 1);
  assert.ok(consoleLines.includes('Manual reconnect requested'));
  await page.evaluate(() => window.__fake.failures.add('reconnect'));
  await page.click('#reconnect-btn');
  await page.waitForFunction(() => document.getElementById('connection-status').textContent === 'Disconnected');
  assert.equal(await page.$eval('#connection-status', (b) => b.className), 'status disconnected');
  assert.ok(consoleLines.some((l) => l.startsWith('Reconnect failed:')));
  await page.close();
});

test('Escape closes the dossier, then the article view, then toggles the dialog; Enter opens the highlighted article once', async () => {
  const article = { article_id: 'n-1', headline: 'AAA wins approval', source: 'Benzinga', symbols: ['AAA'], timestamp: '2025-03-04T14:00:00Z' };
  const { page } = await open({
    responses: {
      fetch_symbol_profile: { symbol: 'AAA', company_name: 'Triple A Inc.' },
      fetch_symbol_alerts: { alerts: [], page: 1, pages: 1, total: 0 },
      fetch_symbol_news: { articles: [article], page: 1, pages: 1, total: 1 },
      fetch_candles: [],
      fetch_article_content: { ...article, content: '<p>Body</p>' },
    },
  });
  const open_ = () => page.evaluate(() => ['dossier-panel', 'news-modal', 'settings-modal']
    .map((id) => !document.getElementById(id).classList.contains('hidden')));
  // The context menu's Symbol Details opens the dossier with the row's alert.
  await rightClickRow(page, 'AAA');
  await page.click('#ctx-symbol-details');
  assert.equal(await hidden(page, 'context-menu'), true);
  await page.waitForSelector('#dossier-news .dossier-news-item');
  assert.deepEqual((await calls(page, 'fetch_symbol_profile')).map((c) => c.args), [{ symbol: 'AAA' }]);
  await page.click('#dossier-news .dossier-news-item');
  await page.waitForFunction(() => !document.getElementById('news-modal').classList.contains('hidden'));
  await page.evaluate(() => document.activeElement.blur());
  for (const after of [[false, true, false], [false, false, false], [false, false, true], [false, false, false]]) {
    await page.keyboard.press('Escape');
    assert.deepEqual(await open_(), after);
  }

  await emit(page, 'new-news', article);
  await page.waitForSelector('#news-list .news-item');
  const reads = () => count(page, 'fetch_article_content');
  const before = await reads();
  await page.click('#news-list .news-item'); // highlights it; the list takes the focus
  await settle(page);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('news-modal').classList.contains('hidden'));
  await settle(page);
  assert.equal(await reads(), before + 1);
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Enter'); // outside the list
  await page.waitForFunction(() => !document.getElementById('news-modal').classList.contains('hidden'));
  await settle(page);
  assert.equal(await reads(), before + 2);
  await page.close();
});
