import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pageFixture, openPage, pausedClock, defaultResponses, makeAlert, emit, settle, calls, rowSymbols, DEFAULT_SETTINGS,
} from './harness.mjs';

const fx = pageFixture();

// Page clock fixed at 2025-03-04 10:00:00 New York time (15:00 UTC).
const NOW = new Date('2025-03-04T15:00:00Z');
const daysAgo = (d) => new Date(NOW.getTime() - d * 86400000).toISOString();

async function pageWith(alerts, settings = DEFAULT_SETTINGS) {
  return openPage(fx.browser, fx.server, {
    responses: defaultResponses({ get_alerts: alerts, get_settings: settings }),
    beforeGoto: (p) => p.clock.setFixedTime(NOW),
  });
}

function blockOf(page, symbol) {
  return page.$$eval(`#alert-tbody tr[data-symbol="${symbol}"]`, (rows) =>
    rows.map((r) => ({
      cls: r.className,
      ts: r.dataset.alertTimestamp,
      price: r.dataset.alertPrice,
      cells: [...r.cells].map((c) => ({ cls: c.className, text: c.textContent, span: c.colSpan })),
      html: r.innerHTML,
    })),
  );
}

test('two- and three-row blocks carry their classes and texts', async () => {
  const full = makeAlert({
    symbol: 'FULL', timestamp: '2025-03-04T14:31:05Z', bar_timestamp: '2025-03-04T14:31:00Z',
    alert_type: 'hod_break', alert_type_code: 'H', price: 3.456, move_percent: -2.04, vwap_distance_pct: 1.25,
    volume: 250000, volume_display: '250K', volume_ratio: 5.0, tier_display: 'A', country: 'usa',
    float_display: '800K', float_shares: 800000, reverse_split_date: daysAgo(30),
    company_name: 'Full Corp', sector: 'Technology', industry: 'Software', data_source: 'feed', subscription_type: 'pro',
    details: 'Broke HOD', break_count: 5, acceleration_ratio: 2.0, break_velocity: 1.25, move_from_close: -3.3,
    session_volume_display: '2.5M', has_breaking_news: true, news_sentiment: 0.7, news_headline: 'H'.repeat(121),
    latest_news_ts: '2025-03-04T14:50:00Z', breaking_news_keywords: ['FDA', 'AI', 'Crypto', 'Prediction Market', 'x'],
  });
  const bare = makeAlert({
    symbol: 'BARE', alert_type: 'martian', alert_type_code: 'Z', tier_display: 'x', country: 'XYZ', volume: 0,
    details: 'plain', has_breaking_news: true, news_headline: '', breaking_news_keywords: ['Other'],
    latest_news_ts: '2025-03-04T14:00:00Z', news_sentiment: -0.9, break_count: 1, break_velocity: 9,
  });
  const rev = makeAlert({
    symbol: 'REV', alert_type: 'top_reversal', alert_type_code: 'T', tier_display: 'C', move_percent: 0,
    reversal_signals: ['RSI div', 'wick'], details: 'why', break_count: 7, float_shares: 50000001,
    float_display: '50.0M', reverse_split_date: daysAgo(31), volume_ratio: 1.99, has_breaking_news: true,
    news_headline: 'E'.repeat(120), news_sentiment: 0.1,
  });
  const { page } = await pageWith([full, bare, rev]);

  const f = await blockOf(page, 'FULL');
  assert.equal(f.length, 3);
  assert.deepEqual(f.map((r) => r.cls), ['tier-a alert-row-1', 'tier-a alert-row-2', 'tier-a alert-row-3 block-end']);
  assert.ok(f.every((r) => r.ts === '2025-03-04T14:31:05Z' && r.price === '3.456'));
  const [r1, r2, r3] = f.map((r) => r.cells);
  assert.deepEqual(r1.map((c) => c.cls), ['time', 'type', 'symbol has-breaking-news', 'price', 'volume',
    'float float-tiny-gcr', 'reverse-split split-recent', 'tier']);
  assert.deepEqual(r1.map((c) => c.text), ['09:31:05', 'HOD Break', 'FULL ⚡', '$3.46 -2.0%+1.3% VWAP', '250K (5.0x)',
    '800K', daysAgo(30).slice(5, 7) + '/' + new Date(daysAgo(30)).getDate().toString().padStart(2, '0'), 'A']);
  assert.deepEqual(r2.map((c) => c.cls), ['', 'country-cell', 'company-cell', 'sector-industry', 'source', 'details',
    'news-keywords-cell', 'bar-time']);
  assert.deepEqual(r2.map((c) => c.text), ['', 'usa', 'Full Corp', 'Technology / Software', 'feed [pro]',
    'Broke HOD #5 Accel:2.0x 1.3/min -3.3%close Bar:250K Ses:2.5M', 'FDA AI Crypto +2', '09:31:00']);
  assert.deepEqual(r3.map((c) => [c.cls, c.span]), [['', 1], ['news-headline-cell news-headline-positive', 7]]);
  assert.equal(r3[1].text, `⚡ ${'H'.repeat(117)}... (09:50:00)`);

  const detail = await page.$eval('tr[data-symbol="FULL"].alert-row-2', (row) => ({
    flag: [row.querySelector('img.flag-icon').getAttribute('src'), row.querySelector('img.flag-icon').alt],
    spans: [...row.querySelectorAll('td.details span')].map((s) => s.className),
    badges: [...row.querySelectorAll('.news-keywords .news-badge')].map((s) => s.className),
    ratio: row.previousElementSibling.querySelector('.volume-ratio').className,
    moves: [...row.previousElementSibling.querySelectorAll('td.price > *')].map((s) => s.className),
    tierBadge: row.previousElementSibling.querySelector('.tier-badge').className,
    typeBadge: row.previousElementSibling.querySelector('.type-badge').className,
    icon: row.previousElementSibling.querySelector('.news-icon').title,
  }));
  assert.deepEqual(detail.flag, ['flags/us.svg', 'US']);
  assert.deepEqual(detail.spans, ['break-count break-count-high', 'ratio-medium-yr', 'break-velocity', 'negative',
    'bar-volume', 'session-volume']);
  assert.deepEqual(detail.badges, ['news-badge news-badge-fda', 'news-badge news-badge-ai', 'news-badge news-badge-crypto']);
  assert.equal(detail.ratio, 'volume-ratio ratio-high-om');
  assert.deepEqual(detail.moves, ['move negative', 'price-vwap positive']);
  assert.equal(detail.tierBadge, 'tier-badge tier-a');
  assert.equal(detail.typeBadge, 'type-badge type-hod');
  assert.equal(detail.icon, `Breaking News (09:50:00)\n${'H'.repeat(121)}\nKeywords: FDA, AI, Crypto, Prediction Market, x\nSentiment: +0.70`);

  // The details text reads as one line across the block (from the Type column to the right edge), below the
  // context cells, not wrapped inside the narrow column it belongs to.
  const box = await page.evaluate(() => {
    const rect = (e) => e.getBoundingClientRect();
    const details = rect(document.querySelector('tr[data-symbol="FULL"] td.details'));
    const company = rect(document.querySelector('tr[data-symbol="FULL"] td.company-cell'));
    const type = rect(document.querySelector('th.col-type'));
    const table = rect(document.querySelector('.alert-table thead tr'));
    const line = parseFloat(getComputedStyle(document.querySelector('tr[data-symbol="FULL"] td.details')).lineHeight);
    return { details, company, type, table, line };
  });
  assert.ok(Math.abs(box.details.left - box.type.left) < 1 && Math.abs(box.details.right - box.table.right) < 1,
    JSON.stringify(box));
  assert.ok(box.details.top >= box.company.bottom - 1 && box.details.height < 2 * box.line + 8, JSON.stringify(box));
  // Row 1 under the pointer lights up its row 2 as well.
  const background = (sel) => page.$eval(sel, (r) => getComputedStyle(r).backgroundColor);
  const secondRow = 'tr[data-symbol="FULL"].alert-row-2';
  const before = await background(secondRow);
  await page.hover('tr[data-symbol="FULL"].alert-row-1 td.volume');
  assert.equal(await background(secondRow), 'rgb(22, 33, 62)');
  await page.hover('#symbol-search-input');
  assert.equal(await background(secondRow), before);

  // Unknown type and tier, no flag for a three-letter code outside the table, no headline row without a headline.
  const b = await blockOf(page, 'BARE');
  assert.equal(b.length, 2);
  assert.equal(b[0].cls, 'tier-x alert-row-1');
  assert.equal(b[0].cells[1].text, 'martian');
  assert.ok(b[0].html.includes('class="type-badge"'));
  assert.ok(!b[1].html.includes('<img'));
  assert.equal(b[1].cells[1].text, 'XYZ');
  assert.deepEqual(b[1].cells.map((c) => c.text).slice(2), ['-', '-', '-', 'plain', 'Other', '-']);
  assert.deepEqual(b[0].cells.map((c) => c.text).slice(5, 7), ['-', '-']);
  assert.equal(b[0].cells[6].cls, 'reverse-split split-old');
  const bareIcon = await page.$eval('tr[data-symbol="BARE"] .news-icon', (i) => [i.textContent, i.title, i.style.color]);
  assert.deepEqual(bareIcon, ['📰', 'Recent News (09:00:00)\nBreaking news available\nKeywords: Other\nSentiment: -0.90',
    'rgb(220, 38, 38)']);

  const r = await blockOf(page, 'REV');
  assert.equal(r.length, 3);
  assert.equal(r[2].cells[1].text, `⚡ ${'E'.repeat(120)}`);
  assert.equal(r[2].cells[1].cls, 'news-headline-cell news-headline-neutral');
  assert.equal(r[1].cells[5].text, 'RSI div, wick Bar:150K');
  assert.equal(await page.$eval('tr[data-symbol="REV"] .reversal-signals', (s) => s.title), 'why');
  assert.equal(r[0].cells[3].text, '$4.50 +0.0%');
  assert.deepEqual([r[0].cells[5].cls, r[0].cells[6].cls], ['float float-high-gcr', 'reverse-split split-medium']);
  assert.equal(await page.$eval('tr[data-symbol="REV"] .volume-ratio', (s) => s.className), 'volume-ratio ratio-normal');
  await page.close();
});

test('colour classes at their thresholds', async () => {
  const cases = [
    // [overrides, selector, expected class fragment]
    [{ float_shares: 1000000 }, 'td.float', 'float-low-gcr'],
    [{ float_shares: 999999 }, 'td.float', 'float-tiny-gcr'],
    [{ float_shares: 10000000 }, 'td.float', 'float-normal'],
    [{ float_shares: 50000000 }, 'td.float', 'float-normal'],
    [{ float_shares: 0 }, 'td.float', 'float-normal'],
    [{ volume_ratio: 2.0 }, '.volume-ratio', 'ratio-medium-om'],
    [{ volume_ratio: 4.99 }, '.volume-ratio', 'ratio-medium-om'],
    [{ reverse_split_date: daysAgo(-5) }, 'td.reverse-split', 'split-recent'],
    [{ reverse_split_date: daysAgo(90) }, 'td.reverse-split', 'split-medium'],
    [{ reverse_split_date: daysAgo(91) }, 'td.reverse-split', 'split-old'],
    [{ has_breaking_news: true, news_headline: 'n', news_sentiment: -0.7 }, '.news-headline-cell', 'news-headline-negative'],
    [{ has_breaking_news: true, news_headline: 'n' }, '.news-headline-cell', 'news-headline-neutral'],
    // A HOD break's velocity shows from the second break on (null: no such element).
    [{ break_count: 1, break_velocity: 9 }, 'td.details .break-velocity', null],
    [{ break_count: 2, break_velocity: 9 }, 'td.details .break-velocity', 'break-velocity'],
    [{ acceleration_ratio: 5.0 }, 'td.details span', 'ratio-high-yr'],
    [{ acceleration_ratio: 4.99 }, 'td.details span', 'ratio-medium-yr'],
  ];
  const alerts = cases.map(([o], i) => makeAlert({ ...o, symbol: `C${i}` }));
  const { page } = await pageWith(alerts, { ...DEFAULT_SETTINGS, float_color_scheme: 'green-cyan-red' });
  for (const [i, [o, selector, cls]] of cases.entries()) {
    const classes = await page.$$eval(`tr[data-symbol="C${i}"] ${selector}`, (list) => list.map((e) => e.className));
    if (cls === null) assert.deepEqual(classes, [], JSON.stringify(o));
    else assert.ok(classes.some((c) => c.split(' ').includes(cls)), `${JSON.stringify(o)}: ${classes}`);
  }
  // The volume-ratio colours belong to the volume column: the details' "Accel:" text keeps the colour of its cell.
  const accel = cases.findIndex(([o]) => o.acceleration_ratio === 5.0);
  const colours = await page.$eval(`tr[data-symbol="C${accel}"] td.details`, (td) => {
    const span = [...td.querySelectorAll('span')].find((s) => s.textContent.startsWith('Accel:'));
    return [getComputedStyle(span).color, getComputedStyle(td).color];
  });
  assert.equal(colours[0], colours[1]);
  await page.close();
});

test('symbol and company names holding markup are shown as characters', async () => {
  const evil = '<img src=x onerror="window.__owned=1">';
  const { page } = await pageWith([makeAlert({ symbol: '<b>X</b>', company_name: evil, details: '<i>d</i>',
    sector: '<script>s</script>', has_breaking_news: true, news_headline: '<u>h</u>', breaking_news_keywords: ['<em>k</em>'] })]);
  await emit(page, 'new-alert', makeAlert({ symbol: '<s>Y</s>', company_name: evil }));
  await settle(page);
  assert.equal(await page.$$eval('#alert-tbody img:not(.flag-icon), #alert-tbody b, #alert-tbody s, #alert-tbody i, #alert-tbody u, #alert-tbody em, #alert-tbody script', (e) => e.length), 0);
  assert.equal(await page.$eval('tr[data-symbol="<b>X</b>"] td.symbol', (c) => c.firstChild.textContent), '<b>X</b>');
  assert.equal(await page.$eval('tr[data-symbol="<s>Y</s>"] .company-name', (c) => c.textContent), evil);
  assert.equal(await page.$eval('#symbol-list .symbol-item[data-symbol="<b>X</b>"] .symbol-name', (c) => c.textContent), '<b>X</b>');
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await page.close();
});

test('sorting by every column, descending tier C-B-A, stable ties, indicators', async () => {
  const t = (m) => `2025-03-04T14:${String(m).padStart(2, '0')}:00Z`;
  // Held newest first: N1..N5.
  const alerts = [
    makeAlert({ symbol: 'N1', timestamp: t(5), tier_display: 'A', price: 2, volume_ratio: 3, float_shares: null, alert_type: 'squeeze' }),
    makeAlert({ symbol: 'N2', timestamp: t(4), tier_display: 'C', price: 5, volume_ratio: 1, float_shares: 9e6, alert_type: 'hod_break' }),
    makeAlert({ symbol: 'N3', timestamp: t(3), tier_display: 'B', price: 2, volume_ratio: 8, float_shares: 2e6, alert_type: 'lod_break', reverse_split_date: daysAgo(3) }),
    makeAlert({ symbol: 'N4', timestamp: t(2), tier_display: 'A', price: 1, volume_ratio: 3, float_shares: 5e6, alert_type: 'hod_break' }),
    makeAlert({ symbol: 'N5', timestamp: t(1), tier_display: 'Q', price: 9, volume_ratio: 2, float_shares: 1e6, alert_type: 'fade_entry', reverse_split_date: daysAgo(40) }),
  ];
  const { page } = await pageWith(alerts);
  assert.deepEqual(await rowSymbols(page), ['N1', 'N2', 'N3', 'N4', 'N5']);
  assert.deepEqual(await page.$eval('th[data-sort="time"]', (th) => [th.className, th.querySelector('.sort-icon').textContent]),
    ['col-time sortable sorted desc', '▼']);
  const expectations = [
    // [column, clicks, expected order]
    ['tier', 1, ['N5', 'N2', 'N3', 'N1', 'N4']],
    ['tier', 1, ['N1', 'N4', 'N3', 'N2', 'N5']],
    ['price', 1, ['N5', 'N2', 'N1', 'N3', 'N4']],
    ['price', 1, ['N4', 'N1', 'N3', 'N2', 'N5']],
    ['volume', 1, ['N3', 'N1', 'N4', 'N5', 'N2']],
    ['float', 1, ['N2', 'N4', 'N3', 'N5', 'N1']],
    ['split', 1, ['N3', 'N5', 'N1', 'N2', 'N4']],
    ['type', 1, ['N1', 'N3', 'N2', 'N4', 'N5']],
    ['symbol', 1, ['N5', 'N4', 'N3', 'N2', 'N1']],
    ['time', 1, ['N1', 'N2', 'N3', 'N4', 'N5']],
    ['time', 1, ['N5', 'N4', 'N3', 'N2', 'N1']],
  ];
  for (const [column, clicks, order] of expectations) {
    for (let i = 0; i < clicks; i++) await page.click(`th[data-sort="${column}"]`);
    assert.deepEqual(await rowSymbols(page), order, column);
  }
  assert.deepEqual(await page.$eval('th[data-sort="time"]', (th) => [th.className, th.querySelector('.sort-icon').textContent]),
    ['col-time sortable sorted', '▲']);
  assert.equal(await page.$eval('th[data-sort="tier"]', (th) => th.className), 'col-tier sortable');

  // Sorted by price: a new alert goes on top, out of order, until the next full rendering.
  await page.click('th[data-sort="price"]');
  await emit(page, 'new-alert', makeAlert({ symbol: 'NEW', price: 3, timestamp: t(6) }));
  await settle(page);
  assert.equal((await rowSymbols(page))[0], 'NEW');
  await page.click('th[data-sort="price"]');
  await page.click('th[data-sort="price"]');
  assert.deepEqual(await rowSymbols(page), ['N5', 'N2', 'NEW', 'N1', 'N3', 'N4']);
  await page.close();
});

test('grouping by symbol and type, expanding a group', async () => {
  const alerts = [
    makeAlert({ symbol: 'GRP', alert_type: 'hod_break', timestamp: '2025-03-04T14:05:00Z', price: 3 }),
    makeAlert({ symbol: 'ONE', alert_type: 'hod_break', timestamp: '2025-03-04T14:04:00Z' }),
    makeAlert({ symbol: 'GRP', alert_type: 'hod_break', timestamp: '2025-03-04T14:03:00Z', price: 2 }),
    makeAlert({ symbol: 'GRP', alert_type: 'lod_break', timestamp: '2025-03-04T14:02:00Z' }),
    makeAlert({ symbol: 'GRP', alert_type: 'hod_break', timestamp: '2025-03-04T14:01:00Z', price: 1 }),
  ];
  const { page, consoleLines } = await pageWith(alerts);
  await page.check('#group-alerts');
  const heads = () => page.$$eval('#alert-tbody tr.alert-row-1:not(.group-child)', (rows) =>
    rows.map((r) => [r.dataset.symbol, r.classList.contains('grouped'), r.querySelector('.group-count')?.textContent ?? null]));
  assert.deepEqual(await heads(), [['GRP', true, '3'], ['ONE', false, null], ['GRP', false, null]]);
  assert.equal(await page.$eval('.group-expand-icon', (i) => [i.textContent, i.dataset.groupKey].join(' ')), '▸ GRP:hod_break');
  await page.click('.group-expand-icon');
  const children = await page.$$eval('#alert-tbody tr.group-child', (rows) => rows.map((r) => [r.className,
    r.dataset.groupKey, r.dataset.alertPrice, r.cells.length]));
  assert.deepEqual(children, [
    ['tier-b alert-row-1 group-child', 'GRP:hod_break', '2', 8],
    ['tier-b alert-row-1 group-child', 'GRP:hod_break', '1', 8],
  ]);
  assert.equal(await page.$eval('.group-expand-icon', (i) => [i.textContent, i.className].join(' ')), '▾ group-expand-icon expanded');
  // In the grouped view a new alert re-renders through the scheduler and joins its group.
  await emit(page, 'new-alert', makeAlert({ symbol: 'GRP', alert_type: 'hod_break', timestamp: '2025-03-04T14:06:00Z' }));
  await settle(page);
  assert.deepEqual((await heads())[0], ['GRP', true, '4']);
  assert.equal(await page.$$eval('#alert-tbody tr.group-child', (r) => r.length), 3);
  await page.click('.group-expand-icon');
  assert.equal(await page.$$eval('#alert-tbody tr.group-child', (r) => r.length), 0);
  await page.uncheck('#group-alerts');
  assert.equal(await page.$$eval('#alert-tbody tr.alert-row-1', (r) => r.length), 6);
  assert.ok(!consoleLines.some((l) => l.includes('[DIAG] document click') === false && l.startsWith('PAGEERROR')));
  await page.close();
});

test('a burst keeps at most 600 rows; a full rendering shows 200 alerts; the list is cut to max_alerts', async () => {
  const { page } = await pageWith([], { ...DEFAULT_SETTINGS, max_alerts: 700 });
  await page.evaluate(() => {
    for (let i = 0; i < 900; i++) {
      window.__emit('new-alert', { symbol: `B${i}`, timestamp: '2025-03-04T14:59:00Z', alert_type: 'hod_break',
        alert_type_code: 'H', price: 1, move_percent: 1, volume_display: '1K', volume_ratio: 1, tier_display: 'B',
        has_breaking_news: i % 2 === 0, news_headline: 'news' });
    }
  });
  // A burst is inserted over as many frames as building its rows takes; the table then holds the newest rows.
  await page.waitForFunction(() => document.querySelector('#alert-tbody tr')?.dataset.symbol === 'B899');
  assert.equal(await page.$$eval('#alert-tbody tr', (r) => r.length), 600);
  assert.deepEqual(await rowSymbols(page), Array.from({ length: 240 }, (_, i) => `B${899 - i}`));
  // The blocks below the view are inserted as empty rows of their block and built when scrolled into view.
  await settle(page);
  const lazyBlocks = () => page.$$eval('#alert-tbody tr.alert-row-1.lazy', (r) => r.length);
  assert.ok((await lazyBlocks()) > 100);
  assert.equal(await page.$$eval('#alert-tbody tr.lazy td', (c) => c.length), 0);
  assert.deepEqual(await page.$eval('#alert-tbody tr:last-child', (r) => [r.classList.contains('lazy'), r.dataset.symbol]),
    [true, 'B660']);
  // A summary for the symbol of a block still unbuilt gives it its headline row when it is built.
  await emit(page, 'news-context', { symbol: 'B661', has_breaking_news: true, timestamp: '2025-03-04T14:59:00Z',
    keywords: [], articles: [{ article_id: 'n1', headline: 'Late news', article_time: '2025-03-04T14:59:00Z' }] });
  await settle(page);
  const b661 = () => page.$$eval('#alert-tbody tr[data-symbol="B661"]', (rows) => rows.map((r) => r.textContent));
  assert.deepEqual(await b661(), ['', '', '']);
  // Unbuilt rows have no box; the table keeps their space, so one scroll to its end reaches the oldest block.
  await page.$eval('.table-container', (c) => { c.scrollTop = c.scrollHeight; });
  await page.waitForFunction(() => !document.querySelector('#alert-tbody tr:last-child').classList.contains('lazy'));
  assert.equal(await lazyBlocks(), 0);
  assert.equal(await page.$eval('.alert-table', (t) => t.style.paddingBottom), '');
  assert.ok(await page.$eval('#alert-tbody tr.alert-row-1:nth-last-child(3) td.volume', (c) => c.offsetWidth > 0 && c.textContent === '1K (1.0x)'));
  assert.equal(await page.$eval('#alert-tbody tr:last-child td.news-headline-cell', (c) => c.textContent), '⚡ news');
  assert.equal((await b661())[2], '⚡ Late news (09:59:00)');
  // The symbol list and statistics of a burst are brought up to date in frames of their own.
  assert.equal(await page.textContent('#stat-total-count'), '700');
  assert.equal(await page.$$eval('#symbol-list .symbol-item', (items) => items.length), 700);
  await page.$eval('.table-container', (c) => { c.scrollTop = 0; });
  await settle(page);
  await page.click('th[data-sort="symbol"]');
  assert.equal(await page.$$eval('#alert-tbody tr.alert-row-1', (r) => r.length), 200);
  // A full rendering, too, builds the blocks that can be in view and the others when the view reaches them.
  assert.ok((await lazyBlocks()) > 100);
  await page.$eval('.table-container', (c) => { c.scrollTop = c.scrollHeight; });
  await page.waitForFunction(() => document.querySelectorAll('#alert-tbody tr.lazy').length === 0);
  assert.equal(await page.$eval('#alert-tbody tr:last-child td.news-headline-cell', (c) => c.textContent), '⚡ news');
  await page.close();
});

// Runs in the page: ten alerts a frame for 60 frames, a breaking-news summary of another symbol (a new contract
// article) every 20 alerts; answers the regions changed between two of these frames, frame by frame. With
// `apart` > 0 the page sees each frame `apart` ms after the one before (a slow machine).
function streamFrames(apart) {
  return new Promise((resolve) => {
    if (apart > 0) {
      const raf = window.requestAnimationFrame.bind(window);
      let shown = performance.now();
      let last = null;
      window.requestAnimationFrame = (cb) => raf((t) => {
        if (t !== last) shown += apart;
        last = t;
        cb(shown);
      });
    }
    const stats = document.getElementById('stat-total-count').closest('.stats-bar');
    let changed = new Set();
    const observer = new MutationObserver((records) => {
      for (const r of records) {
        const node = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        if (node.closest('#symbol-list')) changed.add('symbols');
        else if (stats.contains(node)) changed.add('stats');
        else if (node.closest('#alert-tbody')) changed.add('table');
        else if (node.closest('#news-list')) changed.add('news');
      }
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    const seen = [];
    let sent = 0;
    const frame = () => {
      if (changed.size > 0) seen.push([...changed].sort().join('+'));
      changed = new Set();
      if (sent >= 600) {
        observer.disconnect();
        resolve(seen);
        return;
      }
      for (let i = 0; i < 10; i++, sent++) {
        if (sent % 20 === 0) {
          window.__emit('news-context', { symbol: `N${sent}`, has_breaking_news: true, timestamp: '2025-03-04T14:59:00Z',
            articles: [{ article_id: `a${sent}`, headline: `N${sent} news`, article_time: '2025-03-04T14:59:00Z', provider: 'BZ' }] });
        }
        window.__emit('new-alert', { symbol: `S${sent % 40}`, timestamp: '2025-03-04T14:59:00Z', alert_type: 'hod_break',
          alert_type_code: 'H', price: 1, move_percent: 1, volume_display: '1K', volume_ratio: 1, tier_display: 'B' });
      }
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

test('in a stream of alerts the symbol list, the statistics and the news list never change in the same frame', async () => {
  const { page } = await pageWith([]);
  const frames = await page.evaluate(streamFrames, 0);
  // The first alerts are shown at once, all of them in one frame; from then on they come as a stream. Changed
  // together, the list and the statistics would make the engine repaint the box around both: the sidebar, the
  // header and all between.
  const stream = frames.slice(frames.findIndex((f) => f.includes('table')) + 1);
  assert.deepEqual(stream.filter((f) => f.includes('symbols') && f.includes('stats')), []);
  assert.ok(stream.includes('symbols') && stream.includes('stats'), frames.join(' '));
  // The news list is drawn whole: in a stream it changes in frames of its own, and still comes up to date.
  assert.deepEqual(stream.filter((f) => f.includes('news') && f !== 'news'), []);
  assert.ok(stream.includes('news'), frames.join(' '));
  await page.waitForFunction(() => document.querySelector('#news-list .news-item')?.dataset.articleId === 'a580');
  assert.equal(await page.$$eval('#news-list .news-item', (items) => items.length), 30);
  await page.waitForFunction(() => document.getElementById('stat-total-count').textContent === '600');
  await page.waitForFunction(() => document.querySelector('#symbol-list [data-symbol="S0"] .symbol-count')?.textContent === '15');
  assert.equal(await page.$$eval('#symbol-list .symbol-item', (items) => items.length), 40);
  await page.close();
});

test('in a stream on a slow machine, where every frame comes 250 ms after the last, the lists still get frames of their own', async () => {
  const { page } = await pageWith([]);
  // The table's update (every 200 ms) is due in every frame.
  const frames = await page.evaluate(streamFrames, 250);
  // Over the 60 frames the news list and the symbol list each changed several times, without the table's update.
  const alone = (what) => frames.filter((f) => f.includes(what) && !f.includes('table')).length;
  assert.ok(alone('news') >= 3, frames.join(' '));
  assert.ok(alone('symbols') >= 3, frames.join(' '));
  assert.ok(frames.filter((f) => f.includes('table')).length >= 30, frames.join(' '));
  await page.close();
});

test('new rows flash for one second; Clear empties the table only when the command succeeds', async () => {
  const { page, consoleLines } = await openPage(fx.browser, fx.server, {
    responses: defaultResponses({ get_alerts: [makeAlert({ symbol: 'OLD' })] }),
    beforeGoto: pausedClock(NOW),
  });
  // The rows are in the table by the next frame (at most 20 ms after the event), tinted blue; the tint fades
  // and is gone, with the class, one second after the insertion.
  await emit(page, 'new-alert', makeAlert({ symbol: 'FLASH', tier_display: 'A' }));
  const flashing = () => page.$$eval('tr[data-symbol="FLASH"]', (rows) => rows.map((r) => r.className));
  const tint = () => page.$eval('tr[data-symbol="FLASH"]', (r) => getComputedStyle(r).backgroundColor);
  await page.clock.runFor(20);
  assert.deepEqual(await flashing(), ['tier-a alert-row-1 new-row', 'tier-a alert-row-2 new-row block-end']);
  assert.equal(await tint(), 'rgba(59, 130, 246, 0.3)');
  await page.clock.runFor(300);
  assert.equal(await tint(), 'rgba(59, 130, 246, 0.17)');
  await page.clock.runFor(660);
  assert.deepEqual(await flashing(), ['tier-a alert-row-1 new-row flash-step-3', 'tier-a alert-row-2 new-row block-end flash-step-3']);
  assert.equal(await tint(), 'rgba(59, 130, 246, 0.02)');
  await page.clock.runFor(45);
  assert.deepEqual(await flashing(), ['tier-a alert-row-1', 'tier-a alert-row-2 block-end']);
  assert.equal(await tint(), 'rgba(34, 197, 94, 0.1)');

  await page.fill('#symbol-search-input', 'fl');
  await page.click('#symbol-list .symbol-item');
  await page.evaluate(() => window.__fake.failures.add('clear_alerts'));
  await page.click('#clear-btn');
  assert.ok(consoleLines.some((l) => l.startsWith('Failed to clear alerts:')));
  assert.equal(await page.textContent('#stat-total-count'), '2');
  await page.evaluate(() => window.__fake.failures.delete('clear_alerts'));
  await page.click('#clear-btn');
  await page.waitForFunction(() => document.getElementById('stat-total-count').textContent === '0');
  assert.equal(await page.textContent('#alert-tbody .empty-state'), 'No alerts yetWaiting for alerts...');
  assert.equal(await page.inputValue('#symbol-search-input'), '');
  assert.equal(await page.$$eval('#symbol-list .symbol-item', (i) => i.length), 0);
  assert.equal((await calls(page, 'clear_alerts')).length, 2);
  // The selection is gone: a new alert of another symbol shows.
  await emit(page, 'new-alert', makeAlert({ symbol: 'AFTER' }));
  await page.clock.runFor(20);
  assert.deepEqual(await rowSymbols(page), ['AFTER']);
  await page.close();
});

test('a block below the view is built when scrolled to and joins the flash of the rows inserted with it', async () => {
  const { page } = await openPage(fx.browser, fx.server, { beforeGoto: pausedClock(NOW) });
  const batch = Array.from({ length: 60 }, (_, i) => makeAlert({ symbol: i === 0 ? 'DEEP' : `N${i}`, tier_display: 'B' }));
  await page.evaluate((list) => list.forEach((a) => window.__emit('new-alert', a)), batch);
  await page.clock.runFor(20);
  const deep = () => page.$$eval('tr[data-symbol="DEEP"]', (rows) => rows.map((r) => r.className));
  assert.deepEqual(await deep(), ['tier-b alert-row-1 lazy', 'tier-b alert-row-2 block-end lazy']);
  assert.ok(await page.$eval('tr[data-symbol="N59"]', (r) => r.classList.contains('new-row')));
  await page.clock.runFor(300);
  await page.$eval('.table-container', (c) => { c.scrollTop = c.scrollHeight; });
  await page.waitForFunction(() => !document.querySelector('tr[data-symbol="DEEP"]').classList.contains('lazy'));
  assert.deepEqual(await deep(), ['tier-b alert-row-1 new-row flash-step-1', 'tier-b alert-row-2 block-end new-row flash-step-1']);
  // The batch started in the frame that inserted it (up to 20 ms in) and its last step is taken in the first
  // frame after its one second (up to 16 ms later).
  await page.clock.runFor(740);
  assert.deepEqual(await deep(), ['tier-b alert-row-1', 'tier-b alert-row-2 block-end']);
  await page.close();
});

test('a breaking-news summary annotates the blocks of its symbol; a sorted table is rendered again in order', async () => {
  const alerts = [
    makeAlert({ symbol: 'NWS', price: 5, timestamp: '2025-03-04T14:05:00Z' }),
    makeAlert({ symbol: 'OTH', price: 1, timestamp: '2025-03-04T14:04:00Z' }),
    makeAlert({ symbol: 'NWS', price: 3, timestamp: '2025-03-04T14:03:00Z', alert_type: 'lod_break' }),
  ];
  const { page } = await pageWith(alerts);
  const summary = (symbol, headline) => ({
    symbol, has_breaking_news: true, timestamp: '2025-03-04T14:50:00Z', keywords: ['FDA'], news_sentiment: 0.8,
    articles: [{ article_id: `a-${headline}`, headline, article_time: '2025-03-04T14:49:00Z', provider: 'BZ' }],
  });
  const blocks = () => page.$$eval('#alert-tbody tr', (rows) =>
    rows.map((r) => `${r.dataset.symbol}:${r.className.split(' ').filter((c) => c.startsWith('alert-row')).join('')}`));

  await emit(page, 'news-context', summary('NWS', 'Trial succeeds'));
  await settle(page);
  assert.deepEqual(await blocks(), ['NWS:alert-row-1', 'NWS:alert-row-2', 'NWS:alert-row-3', 'OTH:alert-row-1',
    'OTH:alert-row-2', 'NWS:alert-row-1', 'NWS:alert-row-2', 'NWS:alert-row-3']);
  const nws = await page.$$eval('tr[data-symbol="NWS"]', (rows) => rows.map((r) => r.textContent));
  assert.equal(nws.filter((t) => t === '⚡ Trial succeeds (09:49:00)').length, 2);
  assert.equal(await page.$$eval('tr[data-symbol="NWS"] td.symbol.has-breaking-news .news-icon', (i) => i.length), 2);
  assert.equal(await page.$$eval('tr[data-symbol="NWS"] .news-badge-fda', (b) => b.length), 2);
  assert.equal(await page.$$eval('tr[data-symbol="OTH"] .news-icon', (i) => i.length), 0);
  // A later alert of the symbol carries the summary from the cache.
  await emit(page, 'new-alert', makeAlert({ symbol: 'NWS', timestamp: '2025-03-04T14:06:00Z' }));
  await settle(page);
  assert.equal(await page.$eval('#alert-tbody tr.alert-row-3', (r) => r.textContent), '⚡ Trial succeeds (09:49:00)');

  // Sorted by price (ascending), a new alert sits on top out of order until a summary renders the table again.
  await page.click('th[data-sort="price"]');
  await page.click('th[data-sort="price"]');
  await emit(page, 'new-alert', makeAlert({ symbol: 'TOP', price: 9, timestamp: '2025-03-04T14:07:00Z' }));
  await settle(page);
  assert.deepEqual(await rowSymbols(page), ['TOP', 'OTH', 'NWS', 'NWS', 'NWS']);
  await emit(page, 'news-context', summary('OTH', 'Guidance raised'));
  await settle(page);
  assert.deepEqual(await rowSymbols(page), ['OTH', 'NWS', 'NWS', 'NWS', 'TOP']);
  assert.equal(await page.$eval('tr[data-symbol="OTH"].alert-row-3', (r) => r.textContent), '⚡ Guidance raised (09:49:00)');
  await page.close();
});
