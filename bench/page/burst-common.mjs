// Shared parts of the page burst benchmarks: varied alert rows and the in-page driver that feeds them to the
// page through the fake event bridge while recording animation-frame times.
import { makeAlert } from '../../tests/page/harness.mjs';

// The number after the command-line option `name`, or `fallback` without the option.
export function numberOption(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}

const TYPES = ['hod_break', 'lod_break', 'volume_acceleration', 'top_reversal', 'squeeze', 'open_momentum'];

export function burstTemplates(count = 200) {
  return Array.from({ length: count }, (_, i) => makeAlert({
    symbol: `S${String(i % 150).padStart(3, '0')}`,
    alert_type: TYPES[i % TYPES.length],
    tier_display: 'ABC'[i % 3],
    country: ['US', 'CN', 'CA', 'IL'][i % 4],
    float_shares: 500000 + i * 400000,
    float_display: `${(0.5 + i * 0.4).toFixed(1)}M`,
    company_name: `Company ${i} Holdings`,
    sector: 'Technology',
    industry: 'Software',
    data_source: 'feed',
    details: `New high of day $${(2 + i / 10).toFixed(2)} (break #${i % 7}), +${i % 30}.1% from close on 2.1x volume`,
    break_count: i % 7,
    acceleration_ratio: (i % 9) * 0.8,
    session_volume_display: '2.1M',
    has_breaking_news: i % 5 === 0,
    news_headline: i % 5 === 0 ? `Company ${i} announces results` : undefined,
    breaking_news_keywords: i % 5 === 0 ? ['FDA', 'AI'] : [],
    vwap_distance_pct: (i % 11) - 5,
  }));
}

// Runs inside the page. Every `batchMs` the driver emits as many alerts as are due by the clock since the
// start (rate × elapsed), so a page that falls behind gets the backlog in its next batch instead of a lower
// offered rate; one alert in 16 comes after a breaking-news summary of its symbol. Frame times come from
// requestAnimationFrame timestamps. Returns the raw figures.
export async function inPageBurst({ templates, rate, seconds, batchMs }) {
  const frames = [];
  let running = true;
  const onFrame = (t) => {
    frames.push(t);
    if (running) requestAnimationFrame(onFrame);
  };
  requestAnimationFrame(onFrame);
  // Alerts whose rows reached the table (a burst may drop queued alerts that newer rows would push out at once).
  let shown = 0;
  const observer = new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) if (n.classList?.contains('alert-row-1')) shown += 1;
  });
  observer.observe(document.getElementById('alert-tbody'), { childList: true });
  const total = Math.round(rate * seconds);
  let sent = 0;
  let maxBacklog = 0;
  const t0 = performance.now();
  await new Promise((resolve) => {
    const timer = setInterval(() => {
      const due = Math.min(total, Math.floor(((performance.now() - t0) * rate) / 1000));
      maxBacklog = Math.max(maxBacklog, due - sent);
      while (sent < due) {
        const a = { ...templates[sent % templates.length], timestamp: new Date().toISOString() };
        if (sent === total - 1) a.symbol = 'LAST';
        // As the local alert server does, about one alert in 16 comes after a breaking-news summary.
        if (sent % 16 === 0) {
          window.__emit('news-context', {
            symbol: a.symbol, has_breaking_news: true, timestamp: a.timestamp, keywords: ['FDA'], news_sentiment: 0.2,
            articles: [{ article_id: `n${sent}`, headline: `${a.symbol} news ${sent}`, article_time: a.timestamp, provider: 'BZ' }],
          });
        }
        window.__emit('new-alert', a);
        sent += 1;
      }
      if (sent >= total) {
        clearInterval(timer);
        resolve();
      }
    }, batchMs);
  });
  // Wait (at most 10 s) for the frame that shows the last alert at the top of the table.
  const lastSent = performance.now();
  const top = () => document.querySelector('#alert-tbody tr')?.dataset.symbol;
  while (top() !== 'LAST' && performance.now() - lastSent < 10000) await new Promise((r) => requestAnimationFrame(r));
  const elapsed = performance.now() - t0;
  const lag = performance.now() - lastSent;
  observer.disconnect();
  await new Promise((r) => setTimeout(r, 300));
  running = false;
  const deltas = frames.slice(1).map((t, i) => t - frames[i]);
  // The slowest frames with the time (since the start of the burst) at which each ended.
  const slowest = deltas
    .map((d, i) => ({ at: frames[i + 1] - t0, ms: d }))
    .sort((a, b) => b.ms - a.ms)
    .slice(0, 5);
  return {
    sent,
    shown,
    lag,
    elapsed,
    maxBacklog,
    deltas,
    slowest,
    rows: document.querySelectorAll('#alert-tbody tr').length,
    total: document.getElementById('stat-total-count').textContent,
  };
}

export function frameSummary(deltas) {
  const sorted = [...deltas].sort((a, b) => a - b);
  const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  return { count: sorted.length, median: pct(0.5), p95: pct(0.95), worst: sorted.at(-1) };
}

export const SLOW_DIAG_PREFIXES = ['[DIAG] _flushRenders took', '[DIAG] JS thread was blocked', '[DIAG] renderAlerts took'];
export const isSlowDiag = (line) => SLOW_DIAG_PREFIXES.some((p) => line.startsWith(p));
