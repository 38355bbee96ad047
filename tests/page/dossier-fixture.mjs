// Fixture of the dossier and chart tests and benchmark: answers that depend on the arguments (a symbol's
// profile, a page of its history, candles of a timeframe), commands held until the test releases them, and
// generated server data.
import { openPage, defaultResponses } from './harness.mjs';

// Installed after the harness's fake bridge: `window.__byArgs[name][key]` answers a call whose arguments give
// `key` (symbol, page and timeframe joined with "|", those present), `window.__hold` names commands whose
// calls wait in `window.__held` until released.
function argumentBridge(config) {
  const fake = window.__fake;
  const inner = window.__QUORVANE__.invoke;
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.__byArgs = config.byArgs || {};
  window.__hold = new Set(config.hold || []);
  window.__held = [];
  window.__QUORVANE__.invoke = (name, args) => {
    const a = args || {};
    const key = [a.symbol, a.page, a.timeframe].filter((v) => v !== undefined).join('|');
    if (window.__hold.has(name)) {
      fake.calls.push({ name, args: clone(args) });
      return new Promise((resolve, reject) => window.__held.push({ name, key, resolve, reject }));
    }
    const table = window.__byArgs[name];
    if (table && Object.hasOwn(table, key) && !fake.failures.has(name)) {
      fake.calls.push({ name, args: clone(args) });
      return Promise.resolve(clone(table[key]));
    }
    return inner(name, args);
  };
}

// Opens the page with argument-dependent answers; options as openPage's plus byArgs and hold.
export async function openDossierPage(browser, server, options = {}) {
  const { byArgs = {}, hold = [], beforeGoto, ...rest } = options;
  return openPage(browser, server, {
    responses: defaultResponses(),
    ...rest,
    beforeGoto: async (page) => {
      await page.addInitScript(argumentBridge, { byArgs, hold });
      if (beforeGoto) await beforeGoto(page);
    },
  });
}

// Releases the first held call of `name` (with `key`, when given) with a value, or rejects it with `error`.
export async function release(page, name, { key, value, error } = {}) {
  const done = await page.evaluate(
    ([n, k, v, err]) => {
      const i = window.__held.findIndex((h) => h.name === n && (k === null || h.key === k));
      if (i < 0) return false;
      const [h] = window.__held.splice(i, 1);
      if (err !== null) h.reject(err);
      else h.resolve(v);
      return true;
    },
    [name, key ?? null, value ?? null, error ?? null],
  );
  if (!done) throw new Error(`no held call of ${name}${key ? ` (${key})` : ''}`);
}

export async function setAnswer(page, name, key, value) {
  await page.evaluate(([n, k, v]) => {
    (window.__byArgs[n] ||= {})[k] = v;
  }, [name, key, value]);
}

// `count` bars of `stepSeconds` each ending at `end` (an ISO text), newest first as the server sends them.
export function makeBars(count, end = '2025-03-04T15:00:00Z', stepSeconds = 5, base = 10) {
  const last = Date.parse(end);
  const bars = [];
  for (let i = 0; i < count; i += 1) {
    const open = base + Math.sin(i / 7) * 0.5;
    const close = open + (i % 3 === 0 ? -0.05 : 0.07);
    bars.push({
      ts: new Date(last - i * stepSeconds * 1000).toISOString(),
      open,
      high: Math.max(open, close) + 0.03,
      low: Math.min(open, close) - 0.03,
      close,
      volume: 1000 + i * 10,
    });
  }
  return bars;
}

export const FULL_PROFILE = {
  company_name: 'Acme Robotics Inc.',
  sector: 'Technology',
  industry: 'Industrial Machinery',
  country: 'US',
  is_etf: false,
  float_shares: 15300000,
  shares_outstanding: 2500000000,
  market_cap: 950,
  shortable_shares: 1000,
  last_reverse_split: '2024-06-03T13:30:00Z',
  last_reverse_split_ratio: 10,
  total_alerts: 12345,
  total_news: 7,
  first_alert: '2024-01-02T14:30:00Z',
  last_alert: '2025-03-04T14:31:05Z',
};

// One page of a symbol's history as the server answers it: `items` made by `make(index)`.
export function historyPage(key, page, pages, total, count, make) {
  const items = [];
  for (let i = 0; i < count; i += 1) items.push(make((page - 1) * 50 + i));
  return { page, pages, total, [key]: items };
}

export const historyAlert = (i) => ({
  timestamp: new Date(Date.UTC(2025, 2, 4, 14, 30, 0) - i * 60000).toISOString(),
  alert_type: i % 2 ? 'lod_break' : 'hod_break',
  price: 4.5 + i / 100,
  percent_move: i % 2 ? -2.04 : 7.14,
  quality_tier: i % 3 ? 'B' : 'A',
});

export const historyArticle = (i) => ({
  article_id: `art-${i}`,
  timestamp: new Date(Date.UTC(2025, 2, 4, 14, 0, 0) - i * 3600000).toISOString(),
  source: i % 2 ? 'benzinga' : 'Reuters',
  headline: `Headline number ${i}`,
});

// The answers of a whole opening of `symbol`: profile, first history pages and candles of every timeframe.
export function dossierAnswers(symbol, { profile = FULL_PROFILE, bars = makeBars(300) } = {}) {
  return {
    fetch_symbol_profile: { [symbol]: profile },
    fetch_symbol_alerts: { [`${symbol}|1`]: historyPage('alerts', 1, 1, 2, 2, historyAlert) },
    fetch_symbol_news: { [`${symbol}|1`]: historyPage('articles', 1, 1, 2, 2, historyArticle) },
    fetch_candles: { [`${symbol}|5s`]: bars, [`${symbol}|1m`]: bars, [`${symbol}|D`]: bars },
  };
}

// Merges answer tables of several symbols.
export function mergeAnswers(...tables) {
  const out = {};
  for (const t of tables) for (const [name, byKey] of Object.entries(t)) out[name] = { ...out[name], ...byKey };
  return out;
}

// Calls an exported function of a page module with JSON arguments.
export async function callModule(page, module, fn, ...args) {
  return page.evaluate(
    async ([m, f, a]) => (await import(`./${m}`))[f](...a),
    [module, fn, args],
  );
}

// What the dossier chart shows: candle times, marker, price line, visible range, options, status.
export async function chartState(page) {
  return page.evaluate(async () => {
    const c = await import('./chart.js');
    if (!c.chartInstance) return { chart: false, status: document.getElementById('dossier-chart-status').textContent };
    const line = c.chartAlertLine ? c.chartAlertLine.options() : null;
    const ts = c.chartInstance.timeScale();
    return {
      chart: true,
      times: c.chartCandleSeries.data().map((b) => b.time),
      volumes: c.chartVolumeSeries.data().map((b) => [b.value, b.color]),
      markers: c.chartCandleSeries.markers(),
      line: line && { price: line.price, color: line.color, style: line.lineStyle, title: line.title, width: line.lineWidth },
      range: ts.getVisibleLogicalRange(),
      timeVisible: ts.options().timeVisible,
      secondsVisible: ts.options().secondsVisible,
      status: document.getElementById('dossier-chart-status').textContent,
      canvases: document.querySelectorAll('#dossier-chart canvas').length,
    };
  });
}
