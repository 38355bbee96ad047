import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, pausedClock, makeAlert, emit, calls } from './harness.mjs';
import {
  openDossierPage, release, setAnswer, dossierAnswers, mergeAnswers, makeBars, callModule, chartState,
} from './dossier-fixture.mjs';

const fx = pageFixture();

const START = new Date('2025-03-04T15:00:00Z');
const bar = (ts, o = 1, c = 1.5) => ({ ts, open: o, high: Math.max(o, c) + 0.1, low: Math.min(o, c) - 0.1, close: c, volume: 100 });
const secs = (iso) => Date.parse(iso) / 1000;
const NY = -5 * 3600; // New York in March before the change to summer time

function open(page, symbol, ts = null, price = null) {
  return page.evaluate(async ([s, t, p]) => {
    (await import('./dossier.js')).openSymbolDossier(s, t ?? undefined, p ?? undefined);
  }, [symbol, ts, price]);
}
const statusIs = (page, re) =>
  page.waitForFunction((src) => new RegExp(src).test(document.getElementById('dossier-chart-status').textContent), re.source);
const candleCalls = async (page) => (await calls(page, 'fetch_candles')).map((c) => c.args);

test('the ALERT marker sits on the nearest candle, the earliest of two equally near', async () => {
  const { page } = await openDossierPage(fx.browser, fx.server, { byArgs: dossierAnswers('MRK') });
  const cases = [
    // bars (newest first, as the server sends them), alert time, the bar expected to carry the marker
    [['2025-03-04T15:00:10Z', '2025-03-04T15:00:05Z'], '2025-03-04T15:00:07Z', '2025-03-04T15:00:05Z'],
    [['2025-03-04T15:01:00Z', '2025-03-04T15:00:00Z'], '2025-03-04T15:00:30Z', '2025-03-04T15:00:00Z'],
    [['2025-03-04T15:01:00Z', '2025-03-04T15:00:00Z'], '2025-03-04T15:00:31Z', '2025-03-04T15:01:00Z'],
    [['2025-03-04T15:01:00Z', '2025-03-04T15:00:00Z'], '2025-03-04T10:00:00Z', '2025-03-04T15:00:00Z'],
    [['2025-03-04T15:01:00Z', '2025-03-04T15:00:00Z'], '2025-03-05T10:00:00Z', '2025-03-04T15:01:00Z'],
    [['2025-03-05T00:00:00Z', '2025-03-04T00:00:00Z', '2025-03-03T00:00:00Z'], '2025-03-04 09:31:05', '2025-03-05T00:00:00Z'],
  ];
  for (const [times, alertTs, expected] of cases) {
    await setAnswer(page, 'fetch_candles', 'MRK|5s', times.map((t) => bar(t)));
    await open(page, 'MRK', alertTs, 2.5);
    await statusIs(page, new RegExp(`^${times.length} bars · 5s$`));
    const { markers } = await chartState(page);
    assert.deepEqual(markers, [
      { time: secs(expected) + NY, position: 'aboveBar', color: '#ff9800', shape: 'arrowDown', text: 'ALERT' },
    ], `${alertTs} on ${times}`);
  }
  // An alert time that cannot be read marks nothing; the price line is drawn all the same.
  await open(page, 'MRK', 'soon', 2.5);
  await statusIs(page, /^3 bars/);
  const chart = await chartState(page);
  assert.deepEqual(chart.markers, []);
  assert.equal(chart.line.price, 2.5);
  // A price of 0 or one that is not a number draws no line.
  for (const price of [0, NaN]) {
    await page.evaluate(async (p) => { (await import('./dossier.js')).openSymbolDossier('MRK', '2025-03-04T00:00:00Z', p); }, price);
    await statusIs(page, /^3 bars/);
    assert.equal((await chartState(page)).line, null);
  }
  await page.close();
});

test('bar times move by the local zone offset; unreadable and out-of-order bars are left out', async () => {
  for (const [timezoneId, offset] of [['America/New_York', -18000], ['Europe/Helsinki', 7200]]) {
    const bars = [bar('2025-03-04T12:00:05Z', 2, 1), bar('2025-03-04T12:00:00Z')];
    const { page } = await openDossierPage(fx.browser, fx.server, {
      context: { timezoneId },
      byArgs: dossierAnswers('TZ', { bars }),
    });
    await open(page, 'TZ', '2025-03-04T12:00:04Z', 1.2);
    await statusIs(page, /^2 bars/);
    const chart = await chartState(page);
    assert.deepEqual(chart.times, [secs('2025-03-04T12:00:00Z') + offset, secs('2025-03-04T12:00:05Z') + offset], timezoneId);
    assert.deepEqual(chart.markers.map((m) => m.time), [secs('2025-03-04T12:00:05Z') + offset]);
    assert.deepEqual(chart.volumes, [[100, 'rgba(38, 166, 154, 0.4)'], [100, 'rgba(239, 83, 80, 0.4)']]);
    await page.close();
  }

  // New York's return to winter time: one offset, the newest bar's, for all bars, so the times still ascend
  // across the repeated hour; a repeated bar and bars without a readable time or price are left out.
  const bars = [
    bar('2024-11-03T06:00:05Z'),
    bar('2024-11-03T06:00:00Z'),
    { ts: 'garbage', open: 1, high: 2, low: 0, close: 1, volume: 1 },
    { ts: '2024-11-03T05:59:57Z', open: null, high: 2, low: 0, close: 1 },
    bar('2024-11-03T05:59:55Z'),
    bar('2024-11-03T05:59:55Z'),
    null,
  ];
  const { page, consoleLines } = await openDossierPage(fx.browser, fx.server, { byArgs: dossierAnswers('DST', { bars }) });
  await open(page, 'DST', '2024-11-03T06:00:01Z');
  await statusIs(page, /^3 bars · 5s$/);
  const chart = await chartState(page);
  const est = -5 * 3600;
  assert.deepEqual(chart.times, ['05:59:55', '06:00:00', '06:00:05'].map((t) => secs(`2024-11-03T${t}Z`) + est));
  assert.deepEqual(chart.markers.map((m) => m.time), [secs('2024-11-03T06:00:00Z') + est]);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(consoleLines.filter((l) => l.startsWith('PAGEERROR')), []);
  await page.close();
});

test('a page language that Intl refuses (the POSIX "C") still draws both charts', async () => {
  const alert = makeAlert({ symbol: 'PREV', timestamp: '2025-03-04T14:59:00Z' });
  const bars = makeBars(60, '2025-03-04T15:00:00Z', 60);
  const { page, consoleLines } = await openDossierPage(fx.browser, fx.server, {
    byArgs: mergeAnswers(dossierAnswers('LANG', { bars }), dossierAnswers('PREV', { bars })),
    beforeGoto: (p) => p.addInitScript(() => Object.defineProperty(navigator, 'language', { get: () => 'C' })),
  });
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await open(page, 'LANG', '2025-03-04T14:59:00Z', 10);
  await statusIs(page, /^60 bars · 5s$/);
  await emit(page, 'new-alert', alert);
  await frames();
  await page.hover('#alert-tbody tr.alert-row-1[data-symbol="PREV"] td.time', { force: true });
  await page.waitForFunction(() => !document.getElementById('chart-preview').classList.contains('hidden'));
  await frames();
  assert.equal(await page.evaluate(() => navigator.language), 'C');
  assert.deepEqual(consoleLines.filter((l) => l.startsWith('PAGEERROR')), []);
  await page.close();
});

test('the 5 s refresh keeps the visible range and the marker; a failed or empty refresh keeps the chart', async () => {
  const end = '2025-03-04T15:00:00Z';
  const { page, consoleLines } = await openDossierPage(fx.browser, fx.server, {
    byArgs: dossierAnswers('REF', { bars: makeBars(300, end) }),
    beforeGoto: pausedClock(START),
  });
  await open(page, 'REF', '2025-03-04T14:59:00Z', 10.1);
  await statusIs(page, /^300 bars · 5s$/);
  await page.clock.runFor(50); // the chart applies a fit in its next frame
  const first = await chartState(page);
  assert.deepEqual(first.range, { from: 0, to: 299 });
  await page.evaluate(async () => (await import('./chart.js')).chartInstance.timeScale().setVisibleLogicalRange({ from: 100, to: 180 }));

  await setAnswer(page, 'fetch_candles', 'REF|5s', makeBars(301, '2025-03-04T15:00:05Z'));
  await page.clock.runFor(4900);
  assert.equal((await candleCalls(page)).length, 1);
  await page.clock.runFor(100);
  await statusIs(page, /^301 bars · 5s$/);
  await page.clock.runFor(50);
  const second = await chartState(page);
  assert.deepEqual(await candleCalls(page), [
    { symbol: 'REF', timeframe: '5s', limit: 1000 }, { symbol: 'REF', timeframe: '5s', limit: 1000 },
  ]);
  assert.deepEqual(second.range, { from: 100, to: 180 });
  assert.deepEqual(second.markers, first.markers);
  assert.equal(second.times.at(-1), secs('2025-03-04T15:00:05Z') + NY);
  assert.equal(second.line.price, 10.1);

  // A refresh that fails or brings nothing changes nothing and writes nothing.
  await page.evaluate(() => window.__fake.failures.add('fetch_candles'));
  await page.clock.runFor(5000);
  await setAnswer(page, 'fetch_candles', 'REF|5s', []);
  await page.evaluate(() => window.__fake.failures.delete('fetch_candles'));
  await page.clock.runFor(5000);
  assert.equal((await candleCalls(page)).length, 4);
  const third = await chartState(page);
  assert.deepEqual([third.times.length, third.range, third.status], [301, { from: 100, to: 180 }, '301 bars · 5s']);
  assert.ok(!consoleLines.some((l) => l.startsWith('Failed to load chart')));

  // A refresh still under way when the next tick comes is not sent again.
  await page.evaluate(() => window.__hold.add('fetch_candles'));
  await page.clock.runFor(10000);
  assert.equal((await candleCalls(page)).length, 5);
  await page.close();
});

test('a timeframe button rebuilds the chart with its axis, keeps marker and price line, and restarts the timer', async () => {
  const { page } = await openDossierPage(fx.browser, fx.server, {
    byArgs: dossierAnswers('TF', { bars: makeBars(50, '2025-03-04T15:00:00Z', 60) }),
    beforeGoto: pausedClock(START),
  });
  await open(page, 'TF', '2025-03-04T14:40:00Z', 10.2);
  await statusIs(page, /^50 bars · 5s$/);
  const expected = [['D', false, false], ['1m', true, false], ['5s', true, true]];
  for (const [tf, timeVisible, secondsVisible] of expected) {
    await page.click(`.chart-tf-btn[data-tf="${tf}"]`);
    await statusIs(page, new RegExp(`^50 bars · ${tf}$`));
    await page.clock.runFor(50);
    const chart = await chartState(page);
    assert.deepEqual([chart.timeVisible, chart.secondsVisible], [timeVisible, secondsVisible], tf);
    assert.equal(chart.markers.length, 1, tf);
    assert.equal(chart.line.title, 'Alert', tf);
    assert.deepEqual(chart.range, { from: 0, to: 49 });
    assert.deepEqual(await page.$$eval('.chart-tf-btn.active', (b) => b.map((x) => x.dataset.tf)), [tf]);
  }
  assert.deepEqual((await candleCalls(page)).map((c) => c.timeframe), ['5s', 'D', '1m', '5s']);
  // One timer only, however often the chart was rebuilt.
  await page.clock.runFor(5000);
  assert.deepEqual((await candleCalls(page)).map((c) => c.timeframe), ['5s', 'D', '1m', '5s', '5s']);
  // The timeframe stays chosen for the next opening.
  await page.click('.chart-tf-btn[data-tf="1m"]');
  await statusIs(page, /· 1m$/);
  await open(page, 'TF');
  await statusIs(page, /· 1m$/);
  assert.equal((await candleCalls(page)).at(-1).timeframe, '1m');
  await page.close();
});

test('a timeframe click while a refresh is under way: the new chart goes on refreshing with the newest bars', async () => {
  const { page } = await openDossierPage(fx.browser, fx.server, {
    byArgs: dossierAnswers('TFR', { bars: makeBars(50, '2025-03-04T15:00:00Z', 60) }),
    beforeGoto: pausedClock(START),
  });
  // The refresh of the old timeframe answers after the new chart's first load, or before it.
  for (const order of [['TFR|1m', 'TFR|5s'], ['TFR|5s', 'TFR|1m']]) {
    // A fresh alert, 50 s after the newest one-minute bar; the chart starts on 5 s bars.
    await open(page, 'TFR', '2025-03-04T15:00:50Z', 10);
    await page.click('.chart-tf-btn[data-tf="5s"]');
    await statusIs(page, /^50 bars · 5s$/);
    await setAnswer(page, 'fetch_candles', 'TFR|1m', makeBars(50, '2025-03-04T15:00:00Z', 60));
    await page.evaluate(() => window.__hold.add('fetch_candles'));
    await page.clock.runFor(5000);
    await page.click('.chart-tf-btn[data-tf="1m"]');
    const before = (await candleCalls(page)).length;
    for (const key of order) await release(page, 'fetch_candles', { key, value: makeBars(50, '2025-03-04T15:00:00Z', 60) });
    await statusIs(page, /^50 bars · 1m$/);
    assert.deepEqual((await chartState(page)).markers.map((m) => m.time), [secs('2025-03-04T15:00:00Z') + NY]);
    await page.evaluate(() => window.__hold.delete('fetch_candles'));

    // The alert's own bar begins on the server: the next tick brings it, and the marker moves onto it.
    await setAnswer(page, 'fetch_candles', 'TFR|1m', makeBars(51, '2025-03-04T15:01:00Z', 60));
    await page.clock.runFor(5000);
    assert.deepEqual((await candleCalls(page)).slice(before).map((c) => c.timeframe), ['1m'], order.join(' before '));
    await statusIs(page, /^51 bars · 1m$/);
    const chart = await chartState(page);
    assert.equal(chart.times.at(-1), secs('2025-03-04T15:01:00Z') + NY);
    assert.deepEqual(chart.markers.map((m) => m.time), [secs('2025-03-04T15:01:00Z') + NY]);
  }
  await page.close();
});

test('no bars, or a failed first load: a message, no refresh; a timeframe click retries', async () => {
  const { page, consoleLines } = await openDossierPage(fx.browser, fx.server, {
    byArgs: dossierAnswers('NONE', { bars: [] }),
    beforeGoto: pausedClock(START),
  });
  await open(page, 'NONE');
  await statusIs(page, /^No bar data available$/);
  const empty = await chartState(page);
  assert.deepEqual([empty.chart, empty.times], [true, []]);
  await page.clock.runFor(10000);
  assert.equal((await candleCalls(page)).length, 1);

  await page.evaluate(() => window.__fake.failures.add('fetch_candles'));
  await page.click('.chart-tf-btn[data-tf="5s"]');
  await statusIs(page, /^Failed to load chart data$/);
  assert.ok(consoleLines.some((l) => l.startsWith('Failed to load chart:')));
  assert.equal((await chartState(page)).chart, false);
  await page.clock.runFor(10000);
  assert.equal((await candleCalls(page)).length, 2);

  await page.evaluate(() => window.__fake.failures.delete('fetch_candles'));
  await setAnswer(page, 'fetch_candles', 'NONE|5s', makeBars(10));
  await page.click('.chart-tf-btn[data-tf="5s"]');
  await statusIs(page, /^10 bars · 5s$/);
  await page.close();
});

test('preview placement beside a row, inside the window', async () => {
  const { page } = await openDossierPage(fx.browser, fx.server);
  const cases = [
    // row rectangle, window size, top-left corner of the box
    [{ left: 200, right: 600, top: 300 }, [1400, 900], { left: 608, top: 260 }],
    [{ left: 700, right: 1092, top: 300 }, [1400, 900], { left: 1100, top: 260 }],
    [{ left: 700, right: 1093, top: 300 }, [1400, 900], { left: 392, top: 260 }],
    [{ left: 150, right: 1390, top: 300 }, [1400, 900], { left: 8, top: 260 }],
    [{ left: 200, right: 600, top: 30 }, [1400, 900], { left: 608, top: 8 }],
    [{ left: 200, right: 600, top: 760 }, [1400, 900], { left: 608, top: 720 }],
    [{ left: 200, right: 600, top: 761 }, [1400, 900], { left: 608, top: 712 }],
    [{ left: 700, right: 1300, top: 880 }, [1400, 900], { left: 392, top: 712 }],
  ];
  for (const [rect, [w, h], expected] of cases) {
    assert.deepEqual(await callModule(page, 'chart.js', 'previewPosition', rect, w, h), expected, JSON.stringify(rect));
  }
  await page.close();
});

test('hover preview: 500 ms of rest, one-minute bars, torn down on leaving the row or a click', async () => {
  const alert = makeAlert({ symbol: 'HOV', timestamp: '2025-03-04T14:59:00Z' });
  const other = makeAlert({ symbol: 'OTH', timestamp: '2025-03-04T14:58:00Z' });
  const { page } = await openDossierPage(fx.browser, fx.server, {
    byArgs: dossierAnswers('HOV', { bars: makeBars(120, '2025-03-04T15:00:00Z', 60) }),
    context: { viewport: { width: 1000, height: 700 } },
    beforeGoto: pausedClock(START),
  });
  await emit(page, 'new-alert', other);
  await emit(page, 'new-alert', alert);
  await page.clock.runFor(100);
  const row1 = '#alert-tbody tr.alert-row-1[data-symbol="HOV"]';
  const row2 = '#alert-tbody tr.alert-row-2[data-symbol="HOV"]';
  const boxHidden = () => page.$eval('#chart-preview', (b) => b.classList.contains('hidden'));

  // Sweeping over a row faster than 500 ms asks for nothing.
  await page.hover(`${row1} td.symbol`);
  await page.clock.runFor(300);
  await page.hover('#alert-tbody tr.alert-row-1[data-symbol="OTH"] td.symbol');
  await page.clock.runFor(300);
  await page.hover('.alert-table thead th.col-time');
  await page.clock.runFor(1000);
  assert.deepEqual(await candleCalls(page), []);

  await page.hover(`${row1} td.symbol`);
  await page.clock.runFor(499);
  assert.deepEqual(await candleCalls(page), []);
  await page.clock.runFor(1);
  await page.waitForFunction(() => !document.getElementById('chart-preview').classList.contains('hidden'));
  assert.deepEqual(await candleCalls(page), [{ symbol: 'HOV', timeframe: '1m', limit: 120 }]);
  assert.equal(await page.textContent('#chart-preview .chart-preview-title'), 'HOV (1m)');
  const rect = await page.$eval(row1, (r) => r.getBoundingClientRect().toJSON());
  const pos = await callModule(page, 'chart.js', 'previewPosition', rect, 1000, 700);
  const box = await page.$eval('#chart-preview', (b) => ({ left: b.style.left, top: b.style.top }));
  assert.deepEqual(box, { left: `${pos.left}px`, top: `${pos.top}px` });
  assert.ok(await page.$eval('#chart-preview', (b) => b.querySelectorAll('canvas').length > 0));
  // Crossing to another cell of the same row keeps it without asking again.
  await page.hover(`${row1} td.price`);
  await page.clock.runFor(1000);
  assert.equal((await candleCalls(page)).length, 1);
  assert.equal(await boxHidden(), false);

  // The second row of the same alert: the shown preview goes, a new wait starts.
  await page.hover(`${row2} td:nth-child(3)`);
  assert.equal(await boxHidden(), true);
  assert.equal(await page.$$eval('#chart-preview *', (c) => c.length), 0);
  await page.clock.runFor(500);
  await page.waitForFunction(() => !document.getElementById('chart-preview').classList.contains('hidden'));
  assert.equal((await candleCalls(page)).length, 2);

  // Any click tears it down.
  await page.mouse.click(5, 5);
  assert.equal(await boxHidden(), true);
  assert.equal((await page.evaluate(async () => (await import('./chart.js')).chartPreviewInstance)), null);

  // An answer that arrives after the pointer has left shows nothing.
  await page.evaluate(() => window.__hold.add('fetch_candles'));
  await page.hover(`${row1} td.symbol`);
  await page.clock.runFor(500);
  await page.hover('.alert-table thead th.col-time');
  await release(page, 'fetch_candles', { value: makeBars(120, '2025-03-04T15:00:00Z', 60) });
  await page.clock.runFor(100);
  assert.equal(await boxHidden(), true);

  // No preview for the symbol whose dossier is open.
  await page.evaluate(() => window.__hold.delete('fetch_candles'));
  await open(page, 'HOV');
  await statusIs(page, / bars · /);
  const before = (await candleCalls(page)).length;
  await page.hover(`${row1} td.symbol`, { force: true });
  await page.clock.runFor(1000);
  assert.equal((await candleCalls(page)).length, before);
  await page.close();
});

test('50 open-close cycles leave no chart, timer or listener behind', async () => {
  const { page } = await openDossierPage(fx.browser, fx.server, {
    byArgs: dossierAnswers('CYC', { bars: makeBars(200) }),
    beforeGoto: pausedClock(START),
  });
  const cdp = await page.context().newCDPSession(page);
  const listeners = async () => {
    let n = 0;
    for (const expression of ['window', 'document', 'document.getElementById("dossier-chart")']) {
      const { result } = await cdp.send('Runtime.evaluate', { expression });
      n += (await cdp.send('DOMDebugger.getEventListeners', { objectId: result.objectId, depth: -1 })).listeners.length;
    }
    return n;
  };
  // The chart library, loaded with the first chart, adds listeners of its own once: counted before the cycles.
  await page.evaluate(async () => (await import('./chart.js')).loadChartLibrary().then(() => null));
  const listenersBefore = await listeners();
  for (let i = 0; i < 50; i += 1) {
    await open(page, 'CYC', '2025-03-04T14:59:00Z', 10);
    // Every other cycle closes before the chart has come.
    if (i % 2 === 0) await statusIs(page, /^200 bars · 5s$/);
    await page.click('#dossier-close');
  }
  const sent = (await candleCalls(page)).length;
  await page.clock.runFor(20000);
  const state = await page.evaluate(async () => {
    const c = await import('./chart.js');
    return {
      chart: c.chartInstance, series: c.chartCandleSeries, timer: c.chartRefreshInterval,
      nodes: document.getElementById('dossier-chart').childElementCount,
      canvases: document.querySelectorAll('canvas').length,
    };
  });
  assert.deepEqual(state, { chart: null, series: null, timer: null, nodes: 0, canvases: 0 });
  // No refresh ran after the closings.
  assert.equal((await candleCalls(page)).length, sent);
  assert.equal(await listeners(), listenersBefore);
  await page.close();
});

test('the chart library loads with the first chart, once; a failed load shows the error and the next opening retries', async () => {
  const { page } = await openDossierPage(fx.browser, fx.server, { byArgs: dossierAnswers('LIB', { bars: makeBars(50) }) });
  const libraryScripts = () => page.evaluate(() => document.querySelectorAll('script[src="lightweight-charts.js"]').length);
  assert.equal(await page.evaluate(() => typeof window.LightweightCharts), 'undefined', 'not loaded at the start');
  assert.equal(await libraryScripts(), 0);

  await page.route('**/lightweight-charts.js', (route) => route.abort());
  await open(page, 'LIB', '2025-03-04T14:59:00Z', 10);
  await statusIs(page, /^Failed to load chart data$/);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#dossier-chart canvas').length), 0);

  await page.unroute('**/lightweight-charts.js');
  for (let i = 0; i < 2; i += 1) {
    await open(page, 'LIB', '2025-03-04T14:59:00Z', 10);
    await statusIs(page, /^50 bars · 5s$/);
  }
  assert.equal(await page.evaluate(() => typeof window.LightweightCharts.createChart), 'function');
  // The failed attempt's element and the one that loaded; none for the second chart.
  assert.equal(await libraryScripts(), 2);
  await page.close();
});
