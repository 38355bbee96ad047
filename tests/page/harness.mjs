// Shared fixture of the page tests: a static server for the prepared asset folder (with the program's
// content security policy), headless Chromium through Playwright, and a fake command/event bridge that
// records every call and can emit events.
import http from 'node:http';
import { before, after } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ASSET_DIR = process.env.PAGE_ASSET_DIR || path.join(ROOT, 'build-page-assets');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

export function cspHeader() {
  const hash = execFileSync('bash', [path.join(ROOT, 'scripts', 'csp-hash.sh'), path.join(ASSET_DIR, 'index.html')])
    .toString()
    .trim();
  return `default-src 'self'; script-src 'self' ${hash}; style-src 'self' 'unsafe-inline'; img-src 'self' data:;`;
}

export async function startServer() {
  if (!fs.existsSync(path.join(ASSET_DIR, 'index.html'))) {
    throw new Error(`no prepared assets in ${ASSET_DIR}; run node scripts/page-assets.mjs ${ASSET_DIR}`);
  }
  const csp = cspHeader();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = path.normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, '') || 'index.html';
    const file = path.join(ASSET_DIR, rel);
    if (!file.startsWith(ASSET_DIR) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': csp,
    });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((r) => server.close(r)) };
}

// One Chromium per test file (Playwright starts it on a new, empty temporary profile directory and removes it
// on close); every page gets a context of its own, so a page clock installed by one test touches no other.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    // contextOptions replace the defaults (for example another timezoneId or viewport).
    newPage: async (contextOptions = {}) => {
      const context = await browser.newContext({
        timezoneId: 'America/New_York',
        locale: 'en-US',
        viewport: { width: 1400, height: 900 },
        ...contextOptions,
      });
      const page = await context.newPage();
      page.on('close', () => context.close().catch(() => {}));
      return page;
    },
    close: () => browser.close(),
  };
}

// The hooks of a page test file: one static server and one Chromium for the whole file, started before its
// first test and closed after its last. The returned object holds both once they are up.
export function pageFixture() {
  const fixture = { server: null, browser: null };
  before(async () => {
    fixture.server = await startServer();
    fixture.browser = await launchBrowser();
  });
  after(async () => {
    if (fixture.browser) await fixture.browser.close();
    if (fixture.server) await fixture.server.close();
  });
  return fixture;
}

// Installed before the page's scripts: window.__QUORVANE__ with a recording invoke and listen.
function fakeBridge(config) {
  const fake = {
    calls: [],
    order: [],
    listeners: {},
    responses: config.responses || {},
    failures: new Set(config.failures || []),
    cspViolations: [],
  };
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.__fake = fake;
  window.__QUORVANE__ = {
    invoke(name, args) {
      fake.calls.push({ name, args: clone(args) });
      fake.order.push(`invoke:${name}`);
      if (fake.failures.has(name)) return Promise.reject(`${name} refused by test`);
      return Promise.resolve(Object.hasOwn(fake.responses, name) ? clone(fake.responses[name]) : null);
    },
    listen(name, handler) {
      fake.order.push(`listen:${name}`);
      (fake.listeners[name] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
  window.__emit = (name, payload) => {
    for (const h of fake.listeners[name] || []) h({ event: name, payload });
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    fake.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

export const DEFAULT_SETTINGS = {
  websocket_url: '',
  api_key: null,
  min_tier: 'C',
  max_alerts: 1000,
  audio_alerts: true,
  show_hod_break: true,
  show_lod_break: true,
  show_volume_accel: true,
  show_top_reversal: true,
  show_bottom_reversal: true,
  show_squeeze: true,
  show_micro_squeeze: true,
  show_open_momentum: true,
  show_fade_entry: true,
  show_hod_reversal: true,
  show_lod_bounce: true,
  show_tier_a: true,
  show_tier_b: true,
  show_tier_c: true,
  float_color_scheme: 'green-cyan-red',
  volume_color_scheme: 'orange-magenta',
  alert_sound: 'beep',
  sound_volume: 30,
  api_url: 'http://127.0.0.1:9',
  bottom_panes_height: null,
  pattern_pane_ratio: null,
  filter_news_by_symbol: true,
  filter_patterns_by_symbol: true,
  max_float_filter: 0,
  startup_alerts_limit: 50,
  startup_news_limit: 20,
  protocol: 'ws',
  quic_url: 'quic://127.0.0.1:4433',
};

export function defaultResponses(overrides = {}) {
  return {
    get_version: '1.2.3 (test)',
    get_alerts: [],
    get_connection_status: { connected: true, protocol: 'WebSocket' },
    get_pattern_connection_status: true,
    get_news_connection_status: false,
    get_settings: DEFAULT_SETTINGS,
    fetch_recent_alerts: [],
    fetch_recent_news: [],
    update_settings: null,
    clear_alerts: null,
    ...overrides,
  };
}

// Opens the page with the fake bridge and waits for the end of start-up (the start-up tip is shown).
// options: responses, failures, clock (a Date to fix the page's clock at), beforeGoto(page), context (options of
// the browser context, for example timezoneId).
export async function openPage(browser, server, options = {}) {
  const page = await browser.newPage(options.context);
  const consoleLines = [];
  page.on('console', (msg) => consoleLines.push(msg.text()));
  page.on('pageerror', (err) => consoleLines.push(`PAGEERROR ${err.message}`));
  await page.addInitScript(fakeBridge, {
    responses: options.responses || defaultResponses(),
    failures: options.failures || [],
  });
  if (options.beforeGoto) await options.beforeGoto(page);
  await page.goto(server.url);
  await page.waitForFunction(() => !document.getElementById('startup-tip').classList.contains('hidden'));
  return { page, consoleLines };
}

// A page clock that stands still a second after `time` until the test advances it (clock.runFor). Set before
// the page loads. The installed clock runs until it is paused, so it starts a minute earlier: a loaded machine
// that takes more than the second between the two calls would make the pause lie in the past (an error).
export function pausedClock(time) {
  return async (page) => {
    await page.clock.install({ time: new Date(time.getTime() - 60000) });
    await page.clock.pauseAt(new Date(time.getTime() + 1000));
  };
}

let serial = 0;
// A complete alert row; `overrides` replaces or (with undefined) removes fields.
export function makeAlert(overrides = {}) {
  serial += 1;
  const base = {
    timestamp: new Date(Date.UTC(2025, 2, 4, 14, 30, 0) + serial * 1000).toISOString(),
    bar_timestamp: null,
    symbol: `SYM${serial}`,
    alert_type: 'hod_break',
    alert_type_code: 'H',
    alert_type_display: 'HOD Break',
    price: 4.5,
    move_amount: 0.3,
    move_percent: 7.14,
    volume: 150000,
    volume_display: '150K',
    volume_ratio: 1.5,
    tier: 'B',
    tier_display: 'B',
    details: 'Broke high of day',
    country: null,
    float_display: null,
    float_shares: null,
    short_percent: null,
    reverse_split_date: null,
    market_cap_display: null,
    company_name: null,
    sector: null,
    industry: null,
    data_source: null,
    recommendation: 'TAKE',
    confidence_score: 0.8,
    historical_win_rate: null,
    sample_size: null,
    reasoning: [],
    has_breaking_news: false,
  };
  const alert = { ...base, ...overrides };
  for (const [k, v] of Object.entries(overrides)) if (v === undefined) delete alert[k];
  return alert;
}

export async function emit(page, name, payload) {
  await page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);
}

// Waits until the render scheduler has run (two animation frames after the call).
export async function settle(page) {
  await page.evaluate(
    () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))),
  );
}

export async function calls(page, name) {
  return page.evaluate((n) => window.__fake.calls.filter((c) => !n || c.name === n), name);
}

export async function tableText(page) {
  return page.$$eval('#alert-tbody tr', (rows) =>
    rows.map((r) => ({ cls: r.className, symbol: r.dataset.symbol, text: r.textContent })),
  );
}

export async function rowSymbols(page) {
  return page.$$eval('#alert-tbody tr.alert-row-1:not(.group-child)', (rows) => rows.map((r) => r.dataset.symbol));
}
