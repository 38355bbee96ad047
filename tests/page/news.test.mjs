import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pageFixture, openPage, defaultResponses, makeAlert, emit, settle, calls,
} from './harness.mjs';

const fx = pageFixture();

const NOW = new Date('2025-03-04T15:00:00Z');
const at = (minutes) => new Date(NOW.getTime() + minutes * 60000);

// Holds back the answers of the named commands until the test settles them: window.__held[name] is a list of
// { args, resolve, reject } in call order (the recording bridge still records every call).
const holdCommands = (names) => (p) => p.addInitScript((held) => {
  window.__held = {};
  const bridge = window.__QUORVANE__;
  const invoke = bridge.invoke.bind(bridge);
  bridge.invoke = (name, args) => {
    if (!held.includes(name)) return invoke(name, args);
    invoke(name, args);
    return new Promise((resolve, reject) => (window.__held[name] ||= []).push({ args, resolve, reject }));
  };
}, names);

async function open(options = {}) {
  return openPage(fx.browser, fx.server, {
    responses: defaultResponses(options.responses || {}),
    beforeGoto: async (p) => {
      await p.clock.setFixedTime(NOW);
      if (options.hold) await holdCommands(options.hold)(p);
      if (options.beforeGoto) await options.beforeGoto(p);
    },
  });
}

const article = (id, overrides = {}) => ({
  article_id: id, timestamp: '2025-03-04T14:30:00Z', source: 'benzinga', symbols: ['AAA'], headline: `Headline ${id}`,
  url: null, summary: null, author: null, created_at: null, ...overrides,
});

function newsRows(page) {
  return page.$$eval('#news-list .news-item', (rows) => rows.map((r) => ({
    id: r.dataset.articleId,
    cls: r.className,
    spans: [...r.children].map((s) => [s.className, s.textContent]),
  })));
}

const ids = async (page) => (await newsRows(page)).map((r) => r.id);

test('live and start-up articles make rows with badge, symbols, headline and time', async () => {
  const history = [article('h1', { symbols: ['AAA', 'BBB', 'CCC', 'DDD'] }), article('h2', { headline: null, source: 'alpaca' })];
  const { page } = await open({ responses: { fetch_recent_news: history } });
  assert.deepEqual(await ids(page), ['h1', 'h2']);
  await emit(page, 'new-news', article('live', { timestamp: null, created_at: '2025-03-04T14:45:30Z', source: 'Dow Jones' }));
  await settle(page);
  const rows = await newsRows(page);
  assert.deepEqual(rows.map((r) => r.id), ['live', 'h1', 'h2']);
  assert.deepEqual(rows[0].spans, [['news-source-badge dj', 'DJ'], ['news-symbols', 'AAA'], ['news-headline', 'Headline live'],
    ['news-time', '2025-03-04 09:45:30']]);
  assert.deepEqual(rows[1].spans[1], ['news-symbols', 'AAA, BBB, CCC']);
  assert.deepEqual(rows[2].spans.slice(0, 3), [['news-source-badge alp', 'ALP'], ['news-symbols', 'AAA'], ['news-headline', '']]);
  // The newest row flashes for one second; a later drawing for another reason does not flash again.
  assert.ok(rows[0].cls.includes('new-row'));
  await page.waitForFunction(() => !document.querySelector('#news-list .news-item.new-row'));
  await page.click('#news-list .news-item[data-article-id="h2"]');
  await settle(page);
  assert.deepEqual((await newsRows(page)).map((r) => r.cls), ['news-item', 'news-item', 'news-item selected']);
  await page.close();
});

test('badges by source', async () => {
  const cases = [
    // [source, short name, class]
    ['benzinga', 'BZ', 'bz'],
    ['IBKR-BZ', 'BZ', 'bz'],
    ['dowjones', 'DJ', 'dj'],
    ['ibkr-djnl', 'DJ', 'dj'],
    ['Fly on the Wall', 'FLY', 'fly'],
    ['ibkr-fly', 'FLY', 'fly'],
    ['alpaca', 'ALP', 'alp'],
    ['Reuters', 'REU', ''],
    ['', 'UNK', ''],
    [null, 'UNK', ''],
  ];
  const { page } = await open();
  for (const [i, [source]] of cases.entries()) await emit(page, 'new-news', article(`s${i}`, { source }));
  await settle(page);
  const badges = await page.$$eval('#news-list .news-source-badge', (list) => list.map((b) => ({
    cls: b.className, text: b.textContent, bg: getComputedStyle(b).backgroundColor,
  })));
  badges.reverse();
  for (const [i, [source, short, cls]] of cases.entries()) {
    assert.equal(badges[i].text, short, String(source));
    assert.equal(badges[i].cls, cls ? `news-source-badge ${cls}` : 'news-source-badge', String(source));
  }
  // Known sources are coloured, others grey on the tertiary background.
  assert.equal(badges[0].bg, 'rgb(249, 115, 22)');
  assert.equal(badges[7].bg, 'rgb(15, 52, 96)');
  await page.close();
});

test('breaking-news summaries: contract rows oldest first, no duplicates, provider badges, alerts annotated', async () => {
  const { page } = await open({ responses: { get_alerts: [makeAlert({ symbol: 'XYZ' })], fetch_recent_news: [article('known')] } });
  const ctx = {
    symbol: 'XYZ', has_breaking_news: true, timestamp: '2025-03-04T14:59:00Z', keywords: ['FDA'], news_sentiment: 0.8,
    articles: [
      { article_id: 'a1000', headline: 'At ten', article_time: '2025-03-04T15:00:00Z', provider: 'dj-rtg' },
      { article_id: 'a1005', headline: 'At five past', article_time: '2025-03-04T15:05:00Z', provider: 'BZ' },
      { article_id: 'a1002', headline: 'At two past', article_time: '2025-03-04T15:02:00Z', provider: null },
      { article_id: 'known', headline: 'Already listed', article_time: '2025-03-04T15:03:00Z', provider: 'FLY' },
    ],
  };
  await emit(page, 'news-context', ctx);
  await settle(page);
  const rows = await newsRows(page);
  assert.deepEqual(rows.map((r) => r.id), ['a1005', 'a1002', 'a1000', 'known']);
  assert.deepEqual(rows.slice(0, 3).map((r) => [r.cls.replace(' new-row', ''), r.spans[0][1], r.spans[1][1], r.spans[3][1]]), [
    ['news-item contract-news', 'BZ', 'XYZ', '2025-03-04 10:05:00'],
    ['news-item contract-news', 'IBK', 'XYZ', '2025-03-04 10:02:00'],
    ['news-item contract-news', 'DJ', 'XYZ', '2025-03-04 10:00:00'],
  ]);
  // The alert takes the first article's headline.
  assert.match(await page.textContent('tr[data-symbol="XYZ"].alert-row-3'), /At ten/);

  // Again, with every article listed already (one of them only in the pause buffer): no rows, but the alerts and
  // the cache take the new headline.
  await page.click('#pause-news');
  await emit(page, 'news-context', { ...ctx, articles: [{ article_id: 'held', headline: 'Held', article_time: '2025-03-04T15:06:00Z' }] });
  assert.equal(await page.textContent('#pause-news-label'), 'Pause (1)');
  const again = { ...ctx, articles: [{ article_id: 'held', headline: 'Newer headline', article_time: '2025-03-04T15:07:00Z' },
    ...ctx.articles] };
  await emit(page, 'news-context', again);
  assert.equal(await page.textContent('#pause-news-label'), 'Pause (1)');
  await page.click('#pause-news');
  await settle(page);
  assert.deepEqual(await ids(page), ['held', 'a1005', 'a1002', 'a1000', 'known']);
  assert.match(await page.textContent('tr[data-symbol="XYZ"].alert-row-3'), /Newer headline/);
  await emit(page, 'new-alert', makeAlert({ symbol: 'XYZ', has_breaking_news: false }));
  await settle(page);
  assert.equal(await page.$$eval('tr[data-symbol="XYZ"].alert-row-3', (r) => r.length), 2);

  // Summaries without the flag or without a symbol change nothing.
  for (const bad of [{ ...ctx, has_breaking_news: false, symbol: 'BAD' }, { ...ctx, symbol: '' }]) await emit(page, 'news-context', bad);
  await settle(page);
  assert.equal((await ids(page)).length, 5);
  await page.close();
});

test('a cached summary annotates alerts up to 60 minutes after it came', async () => {
  const cases = [
    // [minutes after the summary, annotated]
    [59, true],
    [60, true],
    [61, false],
  ];
  for (const [minutes, annotated] of cases) {
    const { page } = await open();
    await emit(page, 'news-context', { symbol: 'CCH', has_breaking_news: true, timestamp: '2025-03-04T14:59:00Z', keywords: ['AI'],
      articles: [{ article_id: 'c1', headline: 'Cached headline', article_time: '2025-03-04T14:58:00Z', provider: 'BZ' }] });
    await page.clock.setFixedTime(at(minutes));
    await emit(page, 'new-alert', makeAlert({ symbol: 'CCH', has_breaking_news: false }));
    await settle(page);
    const block = await page.$$eval('tr[data-symbol="CCH"]', (rows) => rows.map((r) => r.textContent).join('|'));
    assert.equal(block.includes('Cached headline'), annotated, `${minutes} min: ${block}`);
    assert.equal(await page.$$eval('tr[data-symbol="CCH"] .news-badge', (b) => b.length), annotated ? 1 : 0, `${minutes} min`);
    await page.close();
  }
});

test('pause buffers new articles and counts them in its label; resume puts them on top', async () => {
  const { page } = await open({ responses: { fetch_recent_news: [article('old')] } });
  await page.click('#pause-news');
  assert.equal(await page.textContent('#pause-news-label'), 'Pause');
  for (let i = 1; i <= 10; i++) await emit(page, 'new-news', article(`p${i}`));
  await settle(page);
  assert.equal(await page.textContent('#pause-news-label'), 'Pause (10)');
  assert.deepEqual(await ids(page), ['old']);
  await page.click('#pause-news');
  assert.equal(await page.textContent('#pause-news-label'), 'Pause');
  assert.deepEqual(await ids(page), ['p10', 'p9', 'p8', 'p7', 'p6', 'p5', 'p4', 'p3', 'p2', 'p1', 'old']);
  // The live list keeps 200 articles.
  for (let i = 0; i < 195; i++) await emit(page, 'new-news', article(`n${i}`));
  await settle(page);
  const all = await ids(page);
  assert.equal(all.length, 200);
  assert.deepEqual([all[0], all.at(-1)], ['n194', 'p6']);
  await page.close();
});

test('keyboard and mouse selection of articles; Enter and double-click open the article', async () => {
  const { page } = await open({ responses: { fetch_recent_news: [article('k1'), article('k2'), article('k3')],
    fetch_article_content: { content: '<p>Body</p>' } } });
  const selected = () => page.$$eval('#news-list .news-item.selected', (r) => r.map((x) => x.dataset.articleId));
  await page.focus('#news-list');
  const steps = [
    ['ArrowDown', ['k1']],
    ['ArrowUp', ['k3']],
    ['ArrowUp', ['k2']],
    ['ArrowDown', ['k3']],
    ['ArrowDown', ['k1']],
  ];
  for (const [key, expected] of steps) {
    await page.keyboard.press(key);
    assert.deepEqual(await selected(), expected, key);
  }
  await page.keyboard.press('Enter');
  await page.waitForSelector('#news-modal:not(.hidden)');
  assert.deepEqual((await calls(page, 'fetch_article_content')).map((c) => c.args), [{ articleId: 'k1' }]);
  await page.click('#news-modal-close');
  assert.ok(await page.isHidden('#news-modal'));

  // A click highlights (and focuses the list), a double-click opens.
  await page.click('#news-list .news-item[data-article-id="k2"]');
  await settle(page);
  assert.deepEqual(await selected(), ['k2']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'news-list');
  await page.dblclick('#news-list .news-item[data-article-id="k3"]');
  await page.waitForSelector('#news-modal:not(.hidden)');
  assert.deepEqual((await calls(page, 'fetch_article_content')).map((c) => c.args.articleId), ['k1', 'k3']);
  await page.click('#news-modal .modal-backdrop', { position: { x: 5, y: 5 } });
  assert.ok(await page.isHidden('#news-modal'));
  await page.close();
});

test('articles of the selected symbols: loading line, failures, stale responses ignored, Filter off', async () => {
  const alerts = [makeAlert({ symbol: 'AAA' }), makeAlert({ symbol: 'BBB' })];
  const { page, consoleLines } = await open({ responses: { get_alerts: alerts, fetch_recent_news: [article('live1'), article('live2')] },
    hold: ['fetch_news_for_symbols'] });
  const settleFetch = (i, how, value) => page.evaluate(([i, how, value]) => window.__held.fetch_news_for_symbols[i][how](value), [i, how, value]);
  const pane = () => page.$$eval('#news-list > *', (rows) => rows.map((r) => `${r.className}:${r.dataset.articleId ?? r.textContent}`));

  await page.click('#symbol-list .symbol-item[data-symbol="AAA"]');
  assert.deepEqual(await pane(), ['news-loading:Loading news...']);
  await page.click('#symbol-list .symbol-item[data-symbol="BBB"]');
  assert.deepEqual((await calls(page, 'fetch_news_for_symbols')).map((c) => c.args), [
    { symbols: ['AAA'], limit: 50 }, { symbols: ['BBB'], limit: 50 }]);
  // The answer for BBB comes first, then the late one for AAA, which no longer counts.
  await settleFetch(1, 'resolve', [article('forB', { symbols: ['BBB'] })]);
  await settle(page);
  assert.deepEqual(await pane(), ['news-item:forB']);
  await settleFetch(0, 'resolve', [article('forA')]);
  await settle(page);
  assert.deepEqual(await pane(), ['news-item:forB']);

  // Filter off: the live list whatever is selected; on again: the selection's articles.
  await page.click('#filter-news-by-symbol');
  assert.deepEqual(await pane(), ['news-item:live1', 'news-item:live2']);
  assert.equal((await calls(page, 'update_settings')).at(-1).args.settings.filter_news_by_symbol, false);
  await page.click('#filter-news-by-symbol');
  assert.deepEqual(await pane(), ['news-item:forB']);

  // A failed fetch leaves the pane empty and says so in the console.
  await page.click('#symbol-list .symbol-item[data-symbol="AAA"]');
  await settleFetch(2, 'reject', 'server down');
  await settle(page);
  assert.deepEqual(await pane(), []);
  assert.ok(consoleLines.includes('Failed to fetch symbol news: server down'), consoleLines.join('\n'));

  // Emptying the selection while a fetch is under way shows the live list, and the late answer is dropped.
  await page.click('#symbol-list .symbol-item[data-symbol="BBB"]');
  assert.deepEqual(await pane(), ['news-loading:Loading news...']);
  await page.click('#clear-symbols-btn');
  await settle(page);
  assert.deepEqual(await pane(), ['news-item:live1', 'news-item:live2']);
  await settleFetch(3, 'resolve', [article('late')]);
  await page.click('#symbol-list .symbol-item[data-symbol="AAA"]');
  await settleFetch(4, 'resolve', []);
  await settle(page);
  assert.deepEqual(await pane(), []);
  await page.close();
});

test('article view: its fields, the body and its fallbacks, the Open Original link', async () => {
  const cases = [
    // [record overrides, command answer (or Error: failure), body HTML shown, body text shown]
    [{}, { content: '<p>The <b>body</b></p>', summary: 'unused' }, '<p>The <b>body</b></p>', 'The body'],
    [{}, { content: '', summary: '<i>Only a summary</i>' }, '<i>Only a summary</i>', 'Only a summary'],
    [{}, { content: '', summary: '' }, 'No content available.', 'No content available.'],
    [{ summary: '<em>Own summary</em>' }, new Error(), '<em>Own summary</em>', 'Own summary'],
    [{ summary: null }, new Error(), 'Failed to load content: fetch_article_content refused by test',
      'Failed to load content: fetch_article_content refused by test'],
  ];
  for (const [overrides, answer, html, text] of cases) {
    const failing = answer instanceof Error;
    const record = article('v1', { symbols: ['AAA', 'BBB'], url: 'https://news.example/v1', ...overrides });
    const { page, consoleLines } = await open({
      responses: { fetch_recent_news: [record], ...(failing ? {} : { fetch_article_content: answer }) },
    });
    if (failing) await page.evaluate(() => window.__fake.failures.add('fetch_article_content'));
    await page.dblclick('#news-list .news-item');
    await page.waitForFunction(() => document.getElementById('news-modal-content').textContent !== 'Loading...');
    const view = await page.evaluate(() => ({
      title: document.getElementById('news-modal-headline').textContent,
      source: [document.getElementById('news-modal-source').className, document.getElementById('news-modal-source').textContent],
      symbols: document.getElementById('news-modal-symbols').textContent,
      time: document.getElementById('news-modal-time').textContent,
      html: document.getElementById('news-modal-content').innerHTML,
      text: document.getElementById('news-modal-content').textContent,
      link: [document.getElementById('news-modal-url').getAttribute('href'),
        document.getElementById('news-modal-url').classList.contains('hidden')],
    }));
    assert.deepEqual(view, {
      title: 'Headline v1', source: ['news-source-badge bz', 'BZ'], symbols: 'AAA, BBB', time: '2025-03-04 09:30:00',
      html, text, link: ['https://news.example/v1', false],
    }, JSON.stringify(answer));
    assert.equal(consoleLines.some((l) => l.startsWith('Failed to fetch article content:')), failing);
    await page.close();
  }

  // No headline: the default title; no address, or one that is not http(s): no link.
  for (const url of [null, '', 'javascript:alert(1)', 'file:///etc/passwd', 'relative/page.html']) {
    const { page } = await open({ responses: { fetch_recent_news: [article('v2', { headline: null, url })],
      fetch_article_content: { content: 'x' } } });
    await page.dblclick('#news-list .news-item');
    await page.waitForSelector('#news-modal:not(.hidden)');
    assert.equal(await page.textContent('#news-modal-headline'), 'News Article');
    assert.ok(await page.isHidden('#news-modal-url'), String(url));
    assert.equal(await page.getAttribute('#news-modal-url', 'href'), null, String(url));
    await page.close();
  }
});

test('a late article body does not replace the one opened after it', async () => {
  const { page } = await open({ responses: { fetch_recent_news: [article('first'), article('second')] },
    hold: ['fetch_article_content'] });
  // The second is opened from under the open view (as Enter would).
  const open2 = (id) => page.$eval(`#news-list .news-item[data-article-id="${id}"]`, (r) => r.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
  await open2('first');
  await open2('second');
  await page.evaluate(() => window.__held.fetch_article_content[1].resolve({ content: '<p>second body</p>' }));
  await page.evaluate(() => window.__held.fetch_article_content[0].resolve({ content: '<p>first body</p>' }));
  await settle(page);
  assert.equal(await page.textContent('#news-modal-content'), 'second body');
  assert.equal(await page.textContent('#news-modal-headline'), 'Headline second');
  await page.close();
});

// Script, event-handler attributes, javascript: and relative links, forms, frames, styles and ids that would shadow
// the page's own elements.
const HOSTILE = [
  '<p>Intro</p>',
  '<script>window.__owned = "script"</script>',
  '<img src="x" onerror="window.__owned = \'onerror\'">',
  '<a id="js" href="javascript:window.__owned = \'link\'">click me</a>',
  '<a href="JaVaScRiPt:window.__owned = 1">again</a>',
  '<a href="/index.html">relative</a>',
  '<a href="https://news.example/ok" target="_self" onclick="window.__owned = \'click\'">fine</a>',
  '<form action="javascript:window.__owned = \'form\'"><input name="q" value="x"><button id="go">Go</button></form>',
  '<iframe src="javascript:window.__owned = \'frame\'"></iframe>',
  '<svg><a xlink:href="javascript:window.__owned = \'svg\'"><text>svg link</text></a></svg>',
  '<style>body { display: none; }</style>',
  '<div id="news-list" style="position: fixed; inset: 0" class="modal">shadow</div>',
  '<details open ontoggle="window.__owned = \'toggle\'"><summary>more</summary></details>',
].join('');

async function showHostile(options = {}) {
  const { page, consoleLines } = await open({
    responses: { fetch_recent_news: [article('evil')], fetch_article_content: { content: HOSTILE } }, ...options,
  });
  await page.dblclick('#news-list .news-item');
  await page.waitForFunction(() => document.getElementById('news-modal-content').textContent.includes('Intro'));
  return { page, consoleLines };
}

test('hostile article HTML leaves nothing executable in the page', async () => {
  const { page } = await showHostile();
  const body = await page.$eval('#news-modal-content', (b) => ({
    tags: [...b.querySelectorAll('*')].map((e) => e.localName),
    handlers: [...b.querySelectorAll('*')].flatMap((e) => [...e.attributes].map((a) => a.name)).filter((n) => n.startsWith('on')),
    hrefs: [...b.querySelectorAll('*')].flatMap((e) => [e.getAttribute('href'), e.getAttribute('xlink:href')]).filter((h) => h !== null),
    ok: [...b.querySelectorAll('a[href]')].map((a) => [a.getAttribute('target'), a.getAttribute('rel')]),
    ids: b.querySelectorAll('[id], [style], [class]').length,
    text: b.textContent,
  }));
  for (const tag of ['script', 'form', 'input', 'button', 'iframe', 'style']) assert.ok(!body.tags.includes(tag), `${tag} in ${body.tags}`);
  assert.deepEqual(body.handlers, []);
  assert.deepEqual(body.hrefs, ['https://news.example/ok']);
  assert.deepEqual(body.ok, [['_blank', 'noopener noreferrer']]);
  assert.equal(body.ids, 0);
  assert.match(body.text, /click me.*again.*relative.*fine/);
  // The page's own list is still the one found by its id, and clicking the defanged links runs nothing.
  assert.equal(await page.evaluate(() => document.querySelectorAll('#news-list, #go, #js').length), 1);
  for (const text of ['click me', 'again', 'relative']) await page.click(`#news-modal-content a:text("${text}")`);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.equal(new URL(page.url()).pathname, '/index.html');
  await page.close();
});

test('without DOMPurify an article body is shown as plain text', async () => {
  const { page, consoleLines } = await showHostile({ beforeGoto: (p) => p.route('**/purify.min.js', (r) => r.abort()) });
  const body = await page.$eval('#news-modal-content', (b) => ({ elements: b.querySelectorAll('*').length, text: b.textContent }));
  assert.equal(body.elements, 0);
  assert.match(body.text, /^Intro/);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.ok(consoleLines.some((l) => l.startsWith('Failed to sanitise article content')), consoleLines.join('\n'));
  await page.close();
});
