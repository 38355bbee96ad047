// Symbol dossier: the panel that slides in from the right with a symbol's chart, profile, and alert and news
// history page by page. It opens from an alert row (marking that alert on the chart), a pattern line, the
// context menu and the lookup field in the header.
import { invoke } from './bridge.js';
import { $, el, isNum, isPresent, formatAlertType, formatDateTime } from './format.js';
import { openNewsModal, getNewsSourceClass } from './news.js';
import { loadChart, destroyChart, setChartAlert, setDossierSymbolSource } from './chart.js';

const PER_PAGE = 50;

export let dossierSymbol = null;
export let dossierAlertPage = 1;
export let dossierNewsPage = 1;
export let dossierAlertPages = 0;
export let dossierNewsPages = 0;

// Serial number of the current opening; closing takes a new one too. An answer that arrives for an older
// opening is dropped, so a quick second click never shows the first symbol's data under the second's title.
let dossierSerial = 0;
// Whether a "Load More" fetch of each list is under way (a second press meanwhile would append its page twice).
const loadingMore = { alerts: false, news: false };

setDossierSymbolSource(() => dossierSymbol);

// Compact text of a count or amount: "-" when absent, K, M and B above a thousand, a million and a billion.
export function formatNumber(n) {
  if (!isNum(n)) return '-';
  if (n >= 1e9) return `${(n / 1e9).toFixed(2)}B`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(2)}M`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)}K`;
  return n.toLocaleString();
}

const textOr = (v, fallback = '-') => (typeof v === 'string' && v !== '' ? v : isNum(v) ? String(v) : fallback);
const dateOr = (ts) => formatDateTime(ts) || '-';
const grouped = (n) => (isNum(n) ? n.toLocaleString() : '-');

function errorText(e) {
  if (typeof e === 'string') return e;
  return e && typeof e.message === 'string' ? e.message : String(e);
}

export function renderDossierProfile(profile) {
  const p = profile && typeof profile === 'object' ? profile : {};
  let split = '-';
  const splitDate = formatDateTime(p.last_reverse_split);
  if (splitDate) {
    const ratio = p.last_reverse_split_ratio;
    split = isPresent(ratio) && ratio !== '' ? `${splitDate} (${ratio}:1)` : splitDate;
  }
  const rows = [
    ['Company', textOr(p.company_name)],
    ['Sector', textOr(p.sector)],
    ['Industry', textOr(p.industry)],
    ['Country', textOr(p.country)],
    ['ETF', p.is_etf === true ? 'Yes' : 'No'],
    ['Float', formatNumber(p.float_shares)],
    ['Shares Out', formatNumber(p.shares_outstanding)],
    ['Market Cap', isNum(p.market_cap) && p.market_cap !== 0 ? `$${formatNumber(p.market_cap)}` : '-'],
    ['Shortable', formatNumber(p.shortable_shares)],
    ['R/S', split],
    ['Total Alerts', grouped(p.total_alerts)],
    ['Total News', grouped(p.total_news)],
    ['First Alert', dateOr(p.first_alert)],
    ['Last Alert', dateOr(p.last_alert)],
  ];
  const cells = [];
  for (const [label, value] of rows) {
    const wide = label === 'Company' ? ' wide' : '';
    cells.push(el('div', `dossier-profile-label${wide}`, label), el('div', `dossier-profile-value${wide}`, value));
  }
  $('dossier-profile').replaceChildren(...cells);
}

// The items of a history page and its numbers; anything missing counts as an empty last page.
function readPage(page, key) {
  const p = page && typeof page === 'object' ? page : {};
  const items = Array.isArray(p[key]) ? p[key].filter((x) => x && typeof x === 'object') : [];
  return {
    items,
    page: isNum(p.page) ? p.page : 1,
    pages: isNum(p.pages) ? p.pages : 0,
    total: isNum(p.total) ? p.total : items.length,
  };
}

function fillList(list, rows, append) {
  if (append) list.append(...rows);
  else list.replaceChildren(...rows);
}

function createDossierAlertRow(a) {
  const price = el('span', 'dossier-alert-price', `$${isNum(a.price) ? a.price.toFixed(2) : '-'} `);
  const move = isNum(a.percent_move) ? a.percent_move : null;
  price.append(
    el(
      'span',
      move === null || move >= 0 ? 'move positive' : 'move negative',
      move === null ? '-' : `${move >= 0 ? '+' : ''}${move.toFixed(1)}%`,
    ),
  );
  const tier = String(a.quality_tier ?? '');
  const type = formatAlertType(a.alert_type);
  const row = el('div', 'dossier-alert-item');
  row.append(
    el('span', 'dossier-alert-time', formatDateTime(a.timestamp)),
    el('span', type.cls ? `type-badge ${type.cls}` : 'type-badge', type.label),
    price,
    el('span', `tier-badge tier-${tier.toLowerCase()}`, tier),
  );
  return row;
}

export function renderDossierAlerts(page, append) {
  const { items, page: number, pages, total } = readPage(page, 'alerts');
  dossierAlertPage = number;
  dossierAlertPages = pages;
  $('dossier-alert-count').textContent = `(${total})`;
  fillList($('dossier-alerts'), items.map(createDossierAlertRow), append);
  $('dossier-load-more-alerts').classList.toggle('hidden', !(dossierAlertPage < dossierAlertPages));
}

function createDossierNewsItem(a) {
  const item = el('div', 'dossier-news-item');
  item.dataset.articleId = String(a.article_id ?? '');
  const source = typeof a.source === 'string' ? a.source : '';
  const sourceClass = getNewsSourceClass(source);
  const meta = el('div', 'dossier-news-meta');
  meta.append(
    el('span', 'dossier-news-time', formatDateTime(a.timestamp)),
    el('span', sourceClass ? `news-source-badge source-${sourceClass}` : 'news-source-badge', source),
  );
  item.append(meta, el('div', 'dossier-news-headline', typeof a.headline === 'string' ? a.headline : ''));
  return item;
}

export function renderDossierNews(page, append) {
  const { items, page: number, pages, total } = readPage(page, 'articles');
  dossierNewsPage = number;
  dossierNewsPages = pages;
  $('dossier-news-count').textContent = `(${total})`;
  fillList($('dossier-news'), items.map(createDossierNewsItem), append);
  $('dossier-load-more-news').classList.toggle('hidden', !(dossierNewsPage < dossierNewsPages));
}

export async function openSymbolDossier(symbol, alertTimestamp, alertPrice) {
  const sym = typeof symbol === 'string' ? symbol.trim().toUpperCase() : '';
  if (sym === '') return;
  dossierSerial += 1;
  const serial = dossierSerial;
  destroyChart();
  dossierSymbol = sym;
  dossierAlertPage = 1;
  dossierNewsPage = 1;
  dossierAlertPages = 0;
  dossierNewsPages = 0;
  loadingMore.alerts = false;
  loadingMore.news = false;
  $('dossier-symbol-title').textContent = sym;
  const loading = $('dossier-loading');
  loading.textContent = 'Loading...';
  loading.classList.remove('hidden');
  $('dossier-content').classList.add('hidden');
  for (const id of ['dossier-profile', 'dossier-alerts', 'dossier-news', 'dossier-alert-count', 'dossier-news-count']) {
    $(id).replaceChildren();
  }
  $('dossier-load-more-alerts').classList.add('hidden');
  $('dossier-load-more-news').classList.add('hidden');
  $('dossier-panel').classList.remove('hidden');
  setChartAlert(alertTimestamp, alertPrice);

  try {
    const profile = await invoke('fetch_symbol_profile', { symbol: sym });
    if (serial !== dossierSerial) return;
    renderDossierProfile(profile);
    const alertPage = await invoke('fetch_symbol_alerts', { symbol: sym, page: 1, perPage: PER_PAGE });
    if (serial !== dossierSerial) return;
    renderDossierAlerts(alertPage, false);
    const newsPage = await invoke('fetch_symbol_news', { symbol: sym, page: 1, perPage: PER_PAGE });
    if (serial !== dossierSerial) return;
    renderDossierNews(newsPage, false);
  } catch (e) {
    if (serial !== dossierSerial) return;
    console.error('Failed to load dossier:', e);
    loading.textContent = `Failed to load: ${errorText(e)}`;
    return;
  }
  loading.classList.add('hidden');
  $('dossier-content').classList.remove('hidden');
  loadChart(sym, false);
}

export function closeSymbolDossier() {
  dossierSerial += 1;
  destroyChart();
  $('dossier-panel').classList.add('hidden');
  dossierSymbol = null;
}

async function loadMore(kind) {
  const isAlerts = kind === 'alerts';
  const page = isAlerts ? dossierAlertPage : dossierNewsPage;
  const pages = isAlerts ? dossierAlertPages : dossierNewsPages;
  if (dossierSymbol === null || page >= pages || loadingMore[kind]) return;
  const serial = dossierSerial;
  const symbol = dossierSymbol;
  loadingMore[kind] = true;
  try {
    const command = isAlerts ? 'fetch_symbol_alerts' : 'fetch_symbol_news';
    const next = await invoke(command, { symbol, page: page + 1, perPage: PER_PAGE });
    if (serial !== dossierSerial) return;
    if (isAlerts) renderDossierAlerts(next, true);
    else renderDossierNews(next, true);
  } catch (e) {
    if (serial === dossierSerial) console.error(isAlerts ? 'Failed to load more alerts:' : 'Failed to load more news:', e);
  } finally {
    if (serial === dossierSerial) loadingMore[kind] = false;
  }
}

export function loadMoreDossierAlerts() {
  return loadMore('alerts');
}

export function loadMoreDossierNews() {
  return loadMore('news');
}

function openDossierNewsItem(item) {
  const badge = item.querySelector('.news-source-badge');
  openNewsModal({
    article_id: item.dataset.articleId,
    headline: item.querySelector('.dossier-news-headline').textContent,
    source: badge ? badge.textContent : '',
    symbols: [dossierSymbol],
    timestamp: item.querySelector('.dossier-news-time').textContent,
    url: null,
    summary: null,
  });
}

function handleLookupKey(e) {
  if (e.key !== 'Enter') return;
  const input = e.currentTarget;
  const text = input.value.trim();
  if (text !== '') openSymbolDossier(text);
  input.value = '';
  input.blur();
}

// Handlers attached when the module is evaluated.
$('dossier-close').addEventListener('click', closeSymbolDossier);
$('dossier-load-more-alerts').addEventListener('click', loadMoreDossierAlerts);
$('dossier-load-more-news').addEventListener('click', loadMoreDossierNews);
$('dossier-news').addEventListener('click', (e) => {
  const item = e.target.closest('.dossier-news-item');
  if (item && dossierSymbol !== null) openDossierNewsItem(item);
});
$('dossier-search-input').addEventListener('keydown', handleLookupKey);
