import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, makeAlert, emit, settle, calls } from './harness.mjs';
import {
  openDossierPage, release, dossierAnswers, mergeAnswers, historyPage, historyAlert, historyArticle, callModule,
  chartState,
} from './dossier-fixture.mjs';

const fx = pageFixture();

const waitOpened = (page) => page.waitForFunction(() => !document.getElementById('dossier-content').classList.contains('hidden'));
const waitChart = (page) =>
  page.waitForFunction(() => / bars · |No bar data|Failed/.test(document.getElementById('dossier-chart-status').textContent));

function profileGrid(page) {
  return page.$$eval('#dossier-profile > div', (cells) => {
    const out = {};
    for (let i = 0; i + 1 < cells.length; i += 2) out[cells[i].textContent] = cells[i + 1].textContent;
    return out;
  });
}

const listTexts = (page, selector) => page.$$eval(selector, (rows) => rows.map((r) => r.textContent));
const isHidden = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);

test('formatNumber', async () => {
  const { page } = await openDossierPage(fx.browser, fx.server);
  const cases = [
    [null, '-'], [undefined, '-'], ['12', '-'], [0, '0'], [950, '950'], [999, '999'], [1000, '1.0K'],
    [12345, '12.3K'], [1234567, '1.23M'], [15300000, '15.30M'], [999999999, '1000.00M'], [2500000000, '2.50B'],
    [-5000, '-5,000'],
  ];
  const got = await page.evaluate(async (ns) => {
    const { formatNumber } = await import('./dossier.js');
    return ns.map(([n]) => formatNumber(n === null ? undefined : n));
  }, cases);
  assert.deepEqual(got, cases.map(([, text]) => text));
  await page.close();
});

test('a click on an alert row opens the dossier with its profile, both histories and the chart of the alert', async () => {
  const alert = makeAlert({ symbol: 'ACME', timestamp: '2025-03-04T14:59:07Z', price: 10.25 });
  const { page, consoleLines } = await openDossierPage(fx.browser, fx.server, { byArgs: dossierAnswers('ACME') });
  await emit(page, 'new-alert', alert);
  await settle(page);
  await page.click('#alert-tbody tr[data-symbol="ACME"] td.price');
  assert.equal(await page.textContent('#dossier-symbol-title'), 'ACME');
  assert.equal(await isHidden(page, 'dossier-panel'), false);
  await waitOpened(page);
  await waitChart(page);

  const sent = (await calls(page)).filter((c) => c.name.startsWith('fetch_symbol') || c.name === 'fetch_candles');
  assert.deepEqual(sent, [
    { name: 'fetch_symbol_profile', args: { symbol: 'ACME' } },
    { name: 'fetch_symbol_alerts', args: { symbol: 'ACME', page: 1, perPage: 50 } },
    { name: 'fetch_symbol_news', args: { symbol: 'ACME', page: 1, perPage: 50 } },
    { name: 'fetch_candles', args: { symbol: 'ACME', timeframe: '5s', limit: 1000 } },
  ]);
  assert.deepEqual(await profileGrid(page), {
    Company: 'Acme Robotics Inc.', Sector: 'Technology', Industry: 'Industrial Machinery', Country: 'US', ETF: 'No',
    Float: '15.30M', 'Shares Out': '2.50B', 'Market Cap': '$950', Shortable: '1.0K',
    'R/S': '2024-06-03 09:30:00 (10:1)', 'Total Alerts': '12,345', 'Total News': '7',
    'First Alert': '2024-01-02 09:30:00', 'Last Alert': '2025-03-04 09:31:05',
  });
  assert.equal(await page.textContent('#dossier-alert-count'), '(2)');
  assert.deepEqual(await listTexts(page, '#dossier-alerts .dossier-alert-item'), [
    '2025-03-04 09:30:00HOD Break$4.50 +7.1%A',
    '2025-03-04 09:29:00LOD Break$4.51 -2.0%B',
  ]);
  assert.deepEqual(
    await page.$$eval('#dossier-alerts .dossier-alert-item', (rows) =>
      rows.map((r) => [...r.children].map((c) => c.className))),
    [
      ['dossier-alert-time', 'type-badge type-hod', 'dossier-alert-price', 'tier-badge tier-a'],
      ['dossier-alert-time', 'type-badge type-lod', 'dossier-alert-price', 'tier-badge tier-b'],
    ],
  );
  assert.deepEqual(await listTexts(page, '#dossier-news .dossier-news-item'), [
    '2025-03-04 09:00:00ReutersHeadline number 0',
    '2025-03-04 08:00:00benzingaHeadline number 1',
  ]);
  assert.deepEqual(await page.$$eval('#dossier-news .news-source-badge', (b) => b.map((x) => x.className)),
    ['news-source-badge', 'news-source-badge source-bz']);
  assert.equal(await isHidden(page, 'dossier-load-more-alerts'), true);
  assert.equal(await isHidden(page, 'dossier-load-more-news'), true);
  assert.equal(await isHidden(page, 'dossier-loading'), true);

  const chart = await chartState(page);
  assert.equal(chart.status, '300 bars · 5s');
  assert.equal(chart.markers.length, 1);
  assert.deepEqual(chart.line, { price: 10.25, color: '#ff9800', style: 2, title: 'Alert', width: 1 });
  // The table's click reaches nothing else: no errors.
  assert.deepEqual(consoleLines.filter((l) => /PAGEERROR|Failed/.test(l)), []);

  // The close button slides the panel out and takes the chart with it.
  await page.click('#dossier-close');
  assert.equal(await isHidden(page, 'dossier-panel'), true);
  assert.equal((await chartState(page)).chart, false);
  assert.equal(await page.$$eval('#dossier-chart > *', (c) => c.length), 0);
  await page.close();
});

test('profile fallbacks', async () => {
  const { page } = await openDossierPage(fx.browser, fx.server);
  const cases = [
    [{}, { Company: '-', Sector: '-', Industry: '-', Country: '-', ETF: 'No', Float: '-', 'Shares Out': '-',
      'Market Cap': '-', Shortable: '-', 'R/S': '-', 'Total Alerts': '-', 'Total News': '-', 'First Alert': '-',
      'Last Alert': '-' }],
    [{ company_name: '', is_etf: true, market_cap: 0, float_shares: null, last_reverse_split: '2024-06-03T13:30:00Z',
      total_alerts: 0, first_alert: 'not a time' },
    { Company: '-', ETF: 'Yes', 'Market Cap': '-', Float: '-', 'R/S': '2024-06-03 09:30:00', 'Total Alerts': '0',
      'First Alert': '-' }],
    [{ market_cap: 1234567890, last_reverse_split_ratio: 10 }, { 'Market Cap': '$1.23B', 'R/S': '-' }],
    [null, { Company: '-', ETF: 'No' }],
  ];
  for (const [profile, expected] of cases) {
    await callModule(page, 'dossier.js', 'renderDossierProfile', profile);
    const grid = await profileGrid(page);
    assert.equal(Object.keys(grid).length, 14);
    for (const [label, text] of Object.entries(expected)) assert.equal(grid[label], text, `${label} of ${JSON.stringify(profile)}`);
  }
  // Company spans both columns.
  assert.deepEqual(await page.$$eval('#dossier-profile .wide', (c) => c.map((x) => x.textContent)), ['Company', '-']);
  await page.close();
});

test('Load More pages both histories to the last page, once per press', async () => {
  const pages = (key, make) => ({
    'PAGE|1': historyPage(key, 1, 3, 120, 50, make),
    'PAGE|2': historyPage(key, 2, 3, 120, 50, make),
    'PAGE|3': historyPage(key, 3, 3, 120, 20, make),
  });
  const byArgs = mergeAnswers(dossierAnswers('PAGE'), {
    fetch_symbol_alerts: pages('alerts', historyAlert),
    fetch_symbol_news: pages('articles', historyArticle),
  });
  const { page } = await openDossierPage(fx.browser, fx.server, { byArgs });
  await callModule(page, 'dossier.js', 'openSymbolDossier', 'PAGE');
  await waitOpened(page);
  for (const [kind, list, count, button, item] of [
    ['alerts', '#dossier-alerts', '#dossier-alert-count', 'dossier-load-more-alerts', '.dossier-alert-item'],
    ['news', '#dossier-news', '#dossier-news-count', 'dossier-load-more-news', '.dossier-news-item'],
  ]) {
    assert.equal(await page.textContent(count), '(120)');
    assert.equal(await isHidden(page, button), false);
    await page.click(`#${button}`);
    await page.waitForFunction(([l, i]) => document.querySelectorAll(`${l} ${i}`).length === 100, [list, item]);
    assert.equal(await isHidden(page, button), false, kind);
    await page.click(`#${button}`);
    await page.waitForFunction(([l, i]) => document.querySelectorAll(`${l} ${i}`).length === 120, [list, item]);
    assert.equal(await isHidden(page, button), true, kind);
    // On the last page a call does nothing.
    await callModule(page, 'dossier.js', kind === 'alerts' ? 'loadMoreDossierAlerts' : 'loadMoreDossierNews');
    const command = kind === 'alerts' ? 'fetch_symbol_alerts' : 'fetch_symbol_news';
    assert.deepEqual((await calls(page, command)).map((c) => c.args.page), [1, 2, 3], kind);
  }
  // The rows run on in order across pages.
  const times = await page.$$eval('#dossier-alerts .dossier-alert-time', (c) => c.map((x) => x.textContent));
  assert.equal(times[50], '2025-03-04 08:40:00');
  assert.equal(new Set(times).size, 120);

  // A second press while the next page is under way fetches it once; a failure keeps the button for a retry.
  await callModule(page, 'dossier.js', 'openSymbolDossier', 'PAGE');
  await waitOpened(page);
  await page.evaluate(() => window.__hold.add('fetch_symbol_alerts'));
  await page.click('#dossier-load-more-alerts');
  await page.click('#dossier-load-more-alerts');
  assert.equal((await calls(page, 'fetch_symbol_alerts')).length, 5);
  await release(page, 'fetch_symbol_alerts', { error: 'server down' });
  await page.waitForFunction(() => document.querySelectorAll('#dossier-alerts .dossier-alert-item').length === 50);
  assert.equal(await isHidden(page, 'dossier-load-more-alerts'), false);
  await page.close();
});

test('superseded openings and closing drop late answers', async () => {
  const byArgs = mergeAnswers(
    dossierAnswers('AAA', { profile: { company_name: 'Alpha' } }),
    dossierAnswers('BBB', { profile: { company_name: 'Beta' } }),
  );
  const { page, consoleLines } = await openDossierPage(fx.browser, fx.server, { byArgs, hold: ['fetch_symbol_profile'] });
  const open = (s) => page.evaluate(async (sym) => { (await import('./dossier.js')).openSymbolDossier(sym); }, s);

  // AAA, then BBB before AAA's profile came: BBB's answers shown, AAA's late answer ignored (and AAA goes no further).
  await open('AAA');
  await open('BBB');
  await release(page, 'fetch_symbol_profile', { key: 'BBB', value: { company_name: 'Beta' } });
  await waitOpened(page);
  await release(page, 'fetch_symbol_profile', { key: 'AAA', value: { company_name: 'Alpha' } });
  await waitChart(page);
  await settle(page);
  assert.equal(await page.textContent('#dossier-symbol-title'), 'BBB');
  assert.equal((await profileGrid(page)).Company, 'Beta');
  assert.deepEqual((await calls(page, 'fetch_symbol_alerts')).map((c) => c.args.symbol), ['BBB']);
  assert.deepEqual((await calls(page, 'fetch_candles')).map((c) => c.args.symbol), ['BBB']);

  // A failing answer of a superseded opening shows nothing either.
  await open('AAA');
  await open('BBB');
  await release(page, 'fetch_symbol_profile', { key: 'AAA', error: 'late failure' });
  await release(page, 'fetch_symbol_profile', { key: 'BBB', value: { company_name: 'Beta' } });
  await waitOpened(page);
  assert.equal(await page.textContent('#dossier-loading'), 'Loading...');
  assert.ok(!consoleLines.some((l) => l.includes('late failure')));

  // Closed while the profile is under way: the panel stays closed, empty, without a chart.
  await open('AAA');
  await page.click('#dossier-close');
  await release(page, 'fetch_symbol_profile', { key: 'AAA', value: { company_name: 'Alpha' } });
  await settle(page);
  assert.equal(await isHidden(page, 'dossier-panel'), true);
  assert.equal(await isHidden(page, 'dossier-content'), true);
  assert.equal((await chartState(page)).chart, false);
  assert.equal((await calls(page, 'fetch_candles')).length, 2);

  // The chart's own first load answering after a newer opening draws nothing of the old symbol.
  await page.evaluate(() => { window.__hold.delete('fetch_symbol_profile'); window.__hold.add('fetch_candles'); });
  await open('AAA');
  await waitOpened(page);
  await open('BBB');
  await waitOpened(page);
  await release(page, 'fetch_candles', { key: 'BBB|5s', value: [{ ts: '2025-03-04T15:00:00Z', open: 1, high: 2, low: 0.5, close: 1.5, volume: 9 }] });
  await waitChart(page);
  await release(page, 'fetch_candles', { key: 'AAA|5s', value: [] });
  await settle(page);
  const chart = await chartState(page);
  assert.equal(chart.status, '1 bars · 5s');
  assert.equal(chart.times.length, 1);
  await page.close();
});

test('a failing step shows the error in the loading line and loads no chart', async () => {
  const { page, consoleLines } = await openDossierPage(fx.browser, fx.server, {
    byArgs: dossierAnswers('FAIL'),
    failures: ['fetch_symbol_news'],
  });
  await callModule(page, 'dossier.js', 'openSymbolDossier', 'FAIL');
  await page.waitForFunction(() => document.getElementById('dossier-loading').textContent !== 'Loading...');
  assert.equal(await page.textContent('#dossier-loading'), 'Failed to load: fetch_symbol_news refused by test');
  assert.equal(await isHidden(page, 'dossier-content'), true);
  assert.equal(await isHidden(page, 'dossier-panel'), false);
  assert.ok(consoleLines.some((l) => l.startsWith('Failed to load dossier:')));
  assert.deepEqual(await calls(page, 'fetch_candles'), []);
  // The next opening starts with "Loading..." again; the panel still closes.
  await page.evaluate(async () => {
    window.__hold.add('fetch_symbol_profile');
    (await import('./dossier.js')).openSymbolDossier('FAIL');
  });
  assert.equal(await page.textContent('#dossier-loading'), 'Loading...');
  await page.click('#dossier-close');
  assert.equal(await isHidden(page, 'dossier-panel'), true);
  await page.close();
});

test('the lookup field opens the trimmed, upper-cased symbol; empty text opens nothing', async () => {
  const { page } = await openDossierPage(fx.browser, fx.server, { byArgs: dossierAnswers('AAPL') });
  await page.fill('#dossier-search-input', '   ');
  await page.press('#dossier-search-input', 'Enter');
  assert.equal(await isHidden(page, 'dossier-panel'), true);
  await page.fill('#dossier-search-input', '  aapl ');
  await page.press('#dossier-search-input', 'Enter');
  assert.equal(await page.textContent('#dossier-symbol-title'), 'AAPL');
  assert.equal(await page.inputValue('#dossier-search-input'), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), '');
  await waitOpened(page);
  // No alert row: no marker and no price line.
  await waitChart(page);
  const chart = await chartState(page);
  assert.deepEqual([chart.markers, chart.line], [[], null]);
  await page.close();
});

test('a news block opens the article view for its article', async () => {
  const { page } = await openDossierPage(fx.browser, fx.server, { byArgs: dossierAnswers('NEWS') });
  await callModule(page, 'dossier.js', 'openSymbolDossier', 'NEWS');
  await waitOpened(page);
  await page.click('#dossier-news .dossier-news-item:nth-child(2) .dossier-news-headline');
  assert.equal(await isHidden(page, 'news-modal'), false);
  assert.equal(await page.textContent('#news-modal-headline'), 'Headline number 1');
  assert.equal(await page.textContent('#news-modal-symbols'), 'NEWS');
  assert.equal(await page.textContent('#news-modal-time'), '2025-03-04 08:00:00');
  assert.equal(await isHidden(page, 'news-modal-url'), true);
  assert.deepEqual((await calls(page, 'fetch_article_content')).map((c) => c.args), [{ articleId: 'art-1' }]);
  await page.close();
});

