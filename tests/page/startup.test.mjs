import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pageFixture, openPage, pausedClock, defaultResponses, makeAlert, emit, settle, calls, rowSymbols, DEFAULT_SETTINGS,
} from './harness.mjs';

const fx = pageFixture();

const STARTUP_ORDER = [
  'invoke:get_version',
  'listen:new-alert',
  'listen:connection-status',
  'listen:audio-alert',
  'listen:new-pattern',
  'listen:pattern-connection-status',
  'listen:new-news',
  'listen:news-connection-status',
  'listen:news-context',
  'invoke:get_alerts',
  'invoke:get_connection_status',
  'invoke:get_pattern_connection_status',
  'invoke:get_news_connection_status',
  'invoke:get_settings',
  'invoke:fetch_recent_alerts',
  'invoke:fetch_recent_news',
];

test('start-up runs its steps in order, under the content security policy, with its console texts', async () => {
  const timestamp = '2025-03-04T14:30:00Z';
  const live = makeAlert({ symbol: 'LIVE', alert_type_code: 'H', timestamp });
  const dup = makeAlert({ symbol: 'DUP', alert_type_code: 'L', alert_type: 'lod_break', timestamp });
  const hist = makeAlert({ symbol: 'HIST', alert_type_code: 'V', alert_type: 'volume_acceleration', timestamp });
  const { page, consoleLines } = await openPage(fx.browser, fx.server, {
    responses: defaultResponses({
      get_alerts: [live, dup],
      get_connection_status: { connected: true, protocol: 'QUIC' },
      fetch_recent_alerts: [hist, { ...dup }],
      fetch_recent_news: [
        { article_id: 'n1', headline: 'One', symbols: ['A'] },
        { article_id: 'n1', headline: 'One again', symbols: ['A'] },
        { headline: 'No id', symbol: 'B', symbols: ['B'] },
      ],
    }),
  });
  assert.deepEqual(await page.evaluate(() => window.__fake.order), STARTUP_ORDER);
  const args = await calls(page);
  assert.deepEqual(args.find((c) => c.name === 'fetch_recent_alerts').args, {});
  assert.deepEqual(args.find((c) => c.name === 'fetch_recent_news').args, {});
  assert.equal(args.find((c) => c.name === 'get_alerts').args, undefined);

  assert.equal(consoleLines[0], '[DIAG] Diagnostics started');
  for (const line of [
    'Alerts connection status: Connected QUIC',
    `Loaded settings:  ${DEFAULT_SETTINGS.api_url}`,
    'Loaded 2 historical alerts from API (1 new after dedup)',
    'Loaded 3 historical news from API (2 new after dedup)',
  ]) {
    assert.ok(consoleLines.includes(line), `missing console line "${line}" in ${JSON.stringify(consoleLines)}`);
  }
  assert.deepEqual(await page.evaluate(() => window.__fake.cspViolations), []);
  assert.ok(!consoleLines.some((l) => l.startsWith('PAGEERROR') || l.includes('Failed')), consoleLines.join('\n'));

  // Historical rows go in front of the live ones (equal times keep the list order); the duplicate is dropped.
  assert.deepEqual(await rowSymbols(page), ['HIST', 'LIVE', 'DUP']);
  assert.deepEqual(await page.$$eval('#symbol-list .symbol-item', (items) => items.map((i) => i.dataset.symbol)), [
    'DUP', 'HIST', 'LIVE',
  ]);
  assert.equal(await page.textContent('#stat-total-count'), '3');
  assert.equal(await page.textContent('#version-badge'), 'v1.2.3 (test)');
  assert.equal(await page.textContent('#connection-status .status-protocol'), 'QUIC');
  assert.equal(await page.getAttribute('#connection-status', 'class'), 'status connected');
  assert.equal(await page.getAttribute('#pattern-connection-status', 'class'), 'status connected small');
  assert.equal(await page.getAttribute('#news-connection-status', 'class'), 'status disconnected small');
  assert.equal(await page.textContent('#news-connection-status'), 'Disconnected');
  await page.close();
});

const FAILING_STEPS = [
  ['get_alerts', 'Failed to get initial alerts:'],
  ['get_connection_status', 'Failed to get connection status:'],
  ['get_pattern_connection_status', 'Failed to get pattern connection status:'],
  ['get_news_connection_status', 'Failed to get news connection status:'],
  ['get_settings', 'Failed to get settings:'],
  ['fetch_recent_alerts', 'Failed to fetch historical alerts:'],
  ['fetch_recent_news', 'Failed to fetch historical news:'],
];

test('a failing command at any start-up step is logged and the page stays usable', async () => {
  for (const [command, message] of FAILING_STEPS) {
    const { page, consoleLines } = await openPage(fx.browser, fx.server, {
      responses: defaultResponses({ get_alerts: [makeAlert({ symbol: 'OLD' })] }),
      failures: [command],
    });
    assert.ok(
      consoleLines.some((l) => l.startsWith(message) && l.includes(`${command} refused by test`)),
      `${command}: no "${message}" in ${JSON.stringify(consoleLines)}`,
    );
    // Every later step still ran.
    assert.deepEqual(await page.evaluate(() => window.__fake.order), STARTUP_ORDER, command);
    // The page still takes alerts and its controls still work.
    await emit(page, 'new-alert', makeAlert({ symbol: 'NEW', tier_display: 'A' }));
    await settle(page);
    assert.equal((await rowSymbols(page))[0], 'NEW', command);
    await page.click('#filter-tier-a + span');
    assert.ok(!(await rowSymbols(page)).includes('NEW'), command);
    await page.close();
  }
});

test('without settings the filters stay on, the float filter off, and nothing is saved', async () => {
  const { page } = await openPage(fx.browser, fx.server, { failures: ['get_settings'] });
  const checked = await page.$$eval('.filter-pill input[type="checkbox"]', (boxes) => boxes.map((b) => b.checked));
  assert.equal(checked.length, 14);
  assert.ok(checked.every(Boolean));
  assert.equal(await page.isChecked('#filter-float-off'), true);
  await emit(page, 'new-alert', makeAlert({ float_shares: 20000000, volume_ratio: 6 }));
  await settle(page);
  assert.match(await page.getAttribute('#alert-tbody td.float', 'class'), /float-normal/);
  assert.match(await page.getAttribute('#alert-tbody .volume-ratio', 'class'), /ratio-high-om/);
  await page.click('#filter-hod + span');
  assert.equal((await calls(page, 'update_settings')).length, 0);
  await page.close();
});

test('settings are applied: missing flag keys count as on, float radio, schemes, pane filters', async () => {
  const settings = { ...DEFAULT_SETTINGS, show_lod_break: false, show_tier_c: false, max_float_filter: 20000000,
    float_color_scheme: 'green-yellow-red', volume_color_scheme: 'yellow-red', filter_news_by_symbol: false };
  delete settings.show_fade_entry;
  const odd = { ...DEFAULT_SETTINGS, max_float_filter: 30000000 };
  const { page } = await openPage(fx.browser, fx.server, { responses: defaultResponses({ get_settings: settings }) });
  assert.equal(await page.isChecked('#filter-lod'), false);
  assert.equal(await page.isChecked('#filter-tier-c'), false);
  assert.equal(await page.isChecked('#filter-fade'), true);
  assert.equal(await page.isChecked('#filter-float-20m'), true);
  assert.equal(await page.isChecked('#filter-news-by-symbol'), false);
  assert.equal(await page.isChecked('#filter-patterns-by-symbol'), true);
  await emit(page, 'new-alert', makeAlert({ symbol: 'LOW', float_shares: 5000000, volume_ratio: 2 }));
  await emit(page, 'new-alert', makeAlert({ symbol: 'BIG', float_shares: 25000000 }));
  await emit(page, 'new-alert', makeAlert({ symbol: 'LODX', alert_type: 'lod_break' }));
  await settle(page);
  assert.deepEqual(await rowSymbols(page), ['LOW']);
  assert.match(await page.getAttribute('#alert-tbody td.float', 'class'), /float-low-gyr/);
  assert.match(await page.getAttribute('#alert-tbody .volume-ratio', 'class'), /ratio-medium-yr/);
  assert.equal(await page.textContent('#filter-banner-text'), 'Float ≤20M — 1 alert hidden');
  await page.close();

  // A stored float value without a radio button keeps "OFF" checked but still filters.
  const second = await openPage(fx.browser, fx.server, { responses: defaultResponses({ get_settings: odd }) });
  assert.equal(await second.page.isChecked('#filter-float-off'), true);
  await emit(second.page, 'new-alert', makeAlert({ symbol: 'BIG', float_shares: 40000000 }));
  await settle(second.page);
  assert.deepEqual(await rowSymbols(second.page), []);
  assert.equal(await second.page.textContent('#filter-banner-text'), 'Float ≤30M — 1 alert hidden');
  await second.page.close();
});

test('get_alerts replaces alerts that arrived while it was pending; badges follow the status events', async () => {
  const { page, consoleLines } = await openPage(fx.browser, fx.server, {
    beforeGoto: (p) =>
      p.addInitScript(() => {
        // Deliver one live alert between the subscription and the get_alerts answer.
        const original = window.__QUORVANE__.invoke;
        window.__QUORVANE__.invoke = (name, args) => {
          if (name === 'get_alerts') window.__emit('new-alert', { symbol: 'EARLY', timestamp: '2025-03-04T14:00:00Z',
            alert_type: 'hod_break', alert_type_code: 'H', price: 1, move_percent: 1, volume_display: '1K',
            volume_ratio: 1, tier_display: 'C' });
          return original(name, args);
        };
      }),
    responses: defaultResponses({ get_alerts: [makeAlert({ symbol: 'STORED' })] }),
  });
  assert.deepEqual(await rowSymbols(page), ['STORED']);
  for (const [payload, text, cls, protocol] of [
    [true, 'Connected', 'status connected', null],
    [false, 'Disconnected', 'status disconnected', null],
    [{ connected: true, protocol: 'QUIC' }, 'QUICConnected', 'status connected', 'QUIC'],
    [{ connected: false }, 'Disconnected', 'status disconnected', null],
  ]) {
    await emit(page, 'connection-status', payload);
    assert.equal(await page.textContent('#connection-status'), text);
    assert.equal(await page.getAttribute('#connection-status', 'class'), cls);
    assert.equal(await page.$('#connection-status .status-protocol') !== null, protocol !== null);
  }
  await emit(page, 'news-connection-status', true);
  await emit(page, 'pattern-connection-status', false);
  assert.equal(await page.getAttribute('#news-connection-status', 'class'), 'status connected small');
  assert.equal(await page.getAttribute('#pattern-connection-status', 'class'), 'status disconnected small');
  assert.ok(consoleLines.includes('Alerts connection status: Disconnected '));
  await page.close();
});

test('render scheduler, click diagnostics and the start-up tip', async () => {
  const start = new Date('2025-03-04T15:00:00Z');
  // The page clock stands still from before start-up; each step advances it explicitly.
  const { page, consoleLines } = await openPage(fx.browser, fx.server, {
    beforeGoto: pausedClock(start),
  });
  await page.evaluate(() => {
    for (let i = 0; i < 50; i++) {
      window.__emit('new-alert', { symbol: `S${i % 5}`, timestamp: '2025-03-04T14:59:00Z', alert_type: 'squeeze',
        alert_type_code: 'S', price: 2, move_percent: 3, volume_display: '2K', volume_ratio: 1, tier_display: 'C' });
    }
  });
  await page.clock.runFor(100);
  assert.equal(await page.$$eval('#symbol-list .symbol-item', (i) => i.length), 5);
  assert.equal(await page.textContent('#stat-sq-count'), '50');

  await page.$eval('#stat-total-count', (e) => e.click());
  assert.ok(consoleLines.includes('[DIAG] document click: SPAN#stat-total-count.stat-count'), consoleLines.join('\n'));

  // The 10-second event report.
  await page.clock.runFor(10000);
  assert.ok(consoleLines.some((l) => /^\[DIAG\] 50 events in \d+\.\ds \(\d+\.\d\/s\) \| alerts: 50 \| DOM rows: 100$/.test(l)),
    consoleLines.filter((l) => l.startsWith('[DIAG]')).join('\n'));

  // Tip: dismissed by the 8-second timer (it was shown at start-up, more than 10 s ago on the page clock).
  assert.ok(await page.isHidden('#startup-tip'));
  await page.close();

  const second = await openPage(fx.browser, fx.server, { beforeGoto: pausedClock(start) });
  await second.page.clock.runFor(6000);
  assert.ok(await second.page.isVisible('#startup-tip'));
  await second.page.$eval('.startup-tip-text', (e) => e.click());
  assert.ok(await second.page.$eval('#startup-tip', (t) => t.classList.contains('hiding')));
  await second.page.clock.runFor(300);
  assert.ok(await second.page.isHidden('#startup-tip'));
  await second.page.close();
});

test('stream events render in one animation frame; a blocked script thread is reported', async () => {
  const { page, consoleLines } = await openPage(fx.browser, fx.server);
  const frame = await page.evaluate(async () => {
    let renders = 0;
    // One callback per task that changed the list: the four new entries go in together, in one frame.
    const observer = new MutationObserver(() => { renders += 1; });
    observer.observe(document.getElementById('symbol-list'), { childList: true });
    for (let i = 0; i < 40; i++) {
      window.__emit('new-alert', { symbol: `S${i % 4}`, timestamp: '2025-03-04T14:59:00Z', alert_type: 'squeeze',
        alert_type_code: 'S', price: 2, move_percent: 3, volume_display: '2K', volume_ratio: 1, tier_display: 'C' });
    }
    const before = document.querySelectorAll('#symbol-list .symbol-item').length;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    observer.disconnect();
    return { before, renders, after: document.querySelectorAll('#symbol-list .symbol-item').length };
  });
  assert.deepEqual(frame, { before: 0, renders: 1, after: 4 });

  await page.evaluate(() => {
    const until = performance.now() + 800;
    while (performance.now() < until) { /* hold the thread */ }
  });
  await page.waitForFunction(() => true);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.ok(consoleLines.some((l) => /^\[DIAG\] JS thread was blocked for \d+ms$/.test(l)), consoleLines.join('\n'));
  await page.close();
});

test('a table that starts empty is warmed up once out of sight and left as it was; a filled one is not', async () => {
  // Counts the out-of-sight tables (hidden from assistive technology) put into the document. Not "every table
  // without the table body": the parser may insert the page's own table before it has parsed its body.
  const countGhostTables = (p) => p.addInitScript(() => {
    window.__ghostTables = 0;
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) if (n.tagName === 'TABLE' && n.getAttribute('aria-hidden') === 'true') window.__ghostTables += 1;
      }
    }).observe(document, { childList: true, subtree: true });
  });
  for (const cached of [[], [makeAlert({ symbol: 'HELD', tier_display: 'A' })]]) {
    const { page, consoleLines } = await openPage(fx.browser, fx.server, {
      responses: defaultResponses({ get_alerts: cached }), beforeGoto: countGhostTables,
    });
    if (cached.length === 0) {
      await page.waitForFunction(() => window.__ghostTables > 0);
      assert.equal(await page.textContent('#alert-tbody'), 'No alerts yetWaiting for alerts...');
    } else {
      await page.evaluate(() => new Promise((r) => setTimeout(r, 1200)));
      assert.equal(await page.evaluate(() => window.__ghostTables), 0);
      assert.deepEqual(await rowSymbols(page), ['HELD']);
    }
    // Nothing of the sample blocks stays behind: one table, no sample rows, counters and lists as start-up left them.
    assert.equal(await page.$$eval('table', (t) => t.length), 1);
    assert.equal(await page.$$eval('[data-symbol="WARM"], [data-symbol="COLD"]', (r) => r.length), 0);
    assert.equal(await page.textContent('#stat-total-count'), String(cached.length));
    assert.equal(await page.$$eval('#symbol-list .symbol-item', (i) => i.length), cached.length);
    assert.deepEqual(await page.evaluate(() => window.__fake.order), STARTUP_ORDER);
    assert.ok(!consoleLines.some((l) => l.startsWith('PAGEERROR')), consoleLines.join('\n'));
    await page.close();
  }
});
