// News pane: live articles, the breaking-news summaries that annotate alerts, the articles of the selected
// symbols, selection by mouse and keyboard, and the article view.
// An article's body is the one piece of server markup the page shows: it goes through DOMPurify (the packed
// purify.min.js, loaded by index.html before this module) and a pass of our own that keeps only absolute http and
// https links; the shell opens those in the desktop's browser.

import { invoke } from './bridge.js';
import { state } from './state.js';
import { $, el, formatDateTime, isPresent, nonEmptyText, parseTime } from './format.js';
import { registerRender, scheduleRender } from './scheduler.js';
import { saveFilterSettings } from './filters.js';

const MAX_NEWS_ARTICLES = 200;
const NEWS_CONTEXT_MAX_AGE_MS = 3600000;
const NEWS_FLASH_MS = 1000;
const SYMBOL_NEWS_LIMIT = 50;

// Whether articles came to the top of the live list since it was last drawn (only then its first row flashes:
// the list is also drawn for a change of the selection or of the highlighted article).
let newArrivals = false;
// Serial numbers of the latest fetch for the selection and of the latest article opened: a response to an older
// one is dropped (the user has moved on, and its result would replace the current one's).
let symbolNewsRequest = 0;
let articleRequest = 0;

export function addNewsArticle(article) {
  state.diagEventCount += 1;
  if (state.isNewsPaused) {
    state.pausedNewsArticles.unshift(article);
    updateNewsPauseLabel();
    return;
  }
  state.newsArticles.unshift(article);
  if (state.newsArticles.length > MAX_NEWS_ARTICLES) state.newsArticles.length = MAX_NEWS_ARTICLES;
  newArrivals = true;
  scheduleRender('news');
}

// The pane's Pause checkbox: on resume the buffered articles go on top of the live list, newest first.
export function toggleNewsPause() {
  state.isNewsPaused = $('pause-news').checked;
  if (!state.isNewsPaused && state.pausedNewsArticles.length > 0) {
    state.newsArticles = state.pausedNewsArticles.concat(state.newsArticles).slice(0, MAX_NEWS_ARTICLES);
    state.pausedNewsArticles = [];
    newArrivals = true;
    renderNewsList(true);
  }
  updateNewsPauseLabel();
}

export function updateNewsPauseLabel() {
  const label = $('pause-news-label');
  label.textContent =
    state.isNewsPaused && state.pausedNewsArticles.length > 0 ? `Pause (${state.pausedNewsArticles.length})` : 'Pause';
}

export function providerCodeToSource(code) {
  const c = String(code ?? '').toUpperCase();
  if (c === 'BZ') return 'ibkr-bz';
  if (c === 'DJ-N' || c === 'DJ-RTG' || c === 'DJ-RTS') return 'ibkr-djnl';
  if (c === 'FLY') return 'ibkr-fly';
  return nonEmptyText(code) ? code : 'ibkr';
}

function annotateAlert(alert, entry) {
  alert.has_breaking_news = true;
  alert.news_headline = entry.headline;
  alert.latest_news_ts = entry.article_time;
  alert.breaking_news_keywords = entry.keywords;
  if (isPresent(entry.news_sentiment)) alert.news_sentiment = entry.news_sentiment;
}

export function handleNewsContext(ctx) {
  state.diagEventCount += 1;
  if (!ctx || ctx.has_breaking_news !== true || !nonEmptyText(ctx.symbol)) return;
  const articles = Array.isArray(ctx.articles) ? ctx.articles : [];
  const top = articles[0];
  const entry = {
    headline: top && isPresent(top.headline) ? top.headline : 'Breaking news available',
    article_time: top && isPresent(top.article_time) ? top.article_time : ctx.timestamp,
    keywords: Array.isArray(ctx.keywords) ? ctx.keywords : [],
    news_sentiment: isPresent(ctx.news_sentiment) ? ctx.news_sentiment : null,
    received_at: Date.now(),
  };
  state.newsContextCache.set(ctx.symbol, entry);
  let changed = false;
  for (const alert of state.alerts) {
    if (alert.symbol === ctx.symbol) {
      annotateAlert(alert, entry);
      changed = true;
    }
  }
  if (changed) {
    state.summarySerial += 1;
    state.annotatedSymbols.set(ctx.symbol, state.summarySerial);
    scheduleRender();
  }
  const known = new Set([...state.newsArticles, ...state.pausedNewsArticles].map((a) => a.article_id));
  const oldestFirst = articles
    .slice()
    .sort((a, b) => (parseTime(a.article_time) || 0) - (parseTime(b.article_time) || 0));
  for (const a of oldestFirst) {
    if (known.has(a.article_id)) continue;
    known.add(a.article_id);
    addNewsArticle({
      article_id: a.article_id,
      timestamp: a.article_time,
      source: providerCodeToSource(a.provider),
      symbols: [ctx.symbol],
      headline: a.headline,
      is_contract_news: true,
      has_content: false,
    });
  }
}

export function applyCachedNewsContext(alert) {
  const entry = state.newsContextCache.get(alert.symbol);
  if (entry && Date.now() - entry.received_at <= NEWS_CONTEXT_MAX_AGE_MS) annotateAlert(alert, entry);
}

function newsKey(a) {
  return isPresent(a.article_id) && a.article_id !== '' ? String(a.article_id) : `${a.symbol}-${a.headline}`;
}

export function mergeHistoricalNews(rows) {
  const known = new Set(state.newsArticles.map(newsKey));
  const added = [];
  for (const row of rows) {
    if (!row || typeof row !== 'object') continue;
    const key = newsKey(row);
    if (known.has(key)) continue;
    known.add(key);
    added.push(row);
  }
  console.log(`Loaded ${rows.length} historical news from API (${added.length} new after dedup)`);
  state.newsArticles = added.concat(state.newsArticles);
  renderNewsList(false);
}

// ---------------------------------------------------------------------------------------------------------
// Sources.
const SOURCE_BADGES = new Map([
  ['benzinga', ['BZ', 'bz']],
  ['ibkr-bz', ['BZ', 'bz']],
  ['dow jones', ['DJ', 'dj']],
  ['dowjones', ['DJ', 'dj']],
  ['ibkr-djnl', ['DJ', 'dj']],
  ['fly', ['FLY', 'fly']],
  ['fly on the wall', ['FLY', 'fly']],
  ['ibkr-fly', ['FLY', 'fly']],
  ['alpaca', ['ALP', 'alp']],
]);

export function getShortSourceName(source) {
  const name = String(source ?? '').toLowerCase();
  if (SOURCE_BADGES.has(name)) return SOURCE_BADGES.get(name)[0];
  return name === '' ? 'UNK' : Array.from(name).slice(0, 3).join('').toUpperCase();
}

export function getNewsSourceClass(source) {
  const name = String(source ?? '').toLowerCase();
  return SOURCE_BADGES.has(name) ? SOURCE_BADGES.get(name)[1] : '';
}

function setSourceBadge(badge, source) {
  const cls = getNewsSourceClass(source);
  badge.className = cls ? `news-source-badge ${cls}` : 'news-source-badge';
  badge.textContent = getShortSourceName(source);
}

function articleTime(article) {
  return isPresent(article.timestamp) && article.timestamp !== '' ? article.timestamp : article.created_at;
}

function symbolsOf(article) {
  return Array.isArray(article.symbols) ? article.symbols.map((s) => String(s ?? '')) : [];
}

// ---------------------------------------------------------------------------------------------------------
// The list.

// The articles the pane shows: with symbols selected (and its Filter checkbox on) those fetched for the
// selection, otherwise the live list.
function followsSelection() {
  return state.filterNewsBySymbol && state.selectedSymbols.size > 0;
}

function shownArticles() {
  return followsSelection() ? state.symbolNewsArticles : state.newsArticles;
}

function createNewsRow(article) {
  let cls = 'news-item';
  if (article.is_contract_news === true) cls += ' contract-news';
  if (isPresent(article.article_id) && article.article_id === state.selectedNewsItem) cls += ' selected';
  const row = el('div', cls);
  row.dataset.articleId = String(article.article_id ?? '');
  const badge = el('span');
  setSourceBadge(badge, article.source);
  const symbols = symbolsOf(article);
  const symbolsSpan = el('span', 'news-symbols', symbols.slice(0, 3).join(', '));
  if (symbols.length > 0) symbolsSpan.title = symbols.join(', ');
  const headline = el('span', 'news-headline', nonEmptyText(article.headline) ? article.headline : '');
  if (nonEmptyText(article.headline)) headline.title = article.headline;
  row.append(badge, symbolsSpan, headline, el('span', 'news-time', formatDateTime(articleTime(article))));
  return row;
}

export function renderNewsList(isNew) {
  const list = $('news-list');
  if (state.isLoadingSymbolNews && followsSelection()) {
    list.replaceChildren(el('div', 'news-loading', 'Loading news...'));
    return;
  }
  const frag = document.createDocumentFragment();
  for (const article of shownArticles()) {
    if (article && typeof article === 'object') frag.append(createNewsRow(article));
  }
  list.replaceChildren(frag);
  const first = list.firstElementChild;
  if (isNew && newArrivals && first) {
    first.classList.add('new-row');
    setTimeout(() => first.classList.remove('new-row'), NEWS_FLASH_MS);
  }
  newArrivals = false;
}

// Articles for the selected symbols. Only the response to the latest request is applied.
export async function fetchSymbolNews() {
  const request = ++symbolNewsRequest;
  const symbols = [...state.selectedSymbols];
  if (symbols.length === 0) {
    state.symbolNewsArticles = [];
    state.isLoadingSymbolNews = false;
    renderNewsList(false);
    return;
  }
  state.isLoadingSymbolNews = true;
  renderNewsList(false);
  let articles;
  try {
    const result = await invoke('fetch_news_for_symbols', { symbols, limit: SYMBOL_NEWS_LIMIT });
    articles = Array.isArray(result) ? result.filter((a) => a && typeof a === 'object') : [];
  } catch (e) {
    console.error('Failed to fetch symbol news:', e);
    articles = [];
  }
  if (request !== symbolNewsRequest) return;
  state.symbolNewsArticles = articles;
  state.isLoadingSymbolNews = false;
  renderNewsList(false);
}

// The selection was emptied: a fetch under way for it is dropped.
export function forgetSymbolNews() {
  symbolNewsRequest += 1;
  state.symbolNewsArticles = [];
  state.isLoadingSymbolNews = false;
}

function findArticle(id, lists) {
  for (const list of lists) {
    const found = list.find((a) => a && String(a.article_id ?? '') === id);
    if (found) return found;
  }
  return null;
}

// Highlights the article's row where it stands: the rows are not rebuilt, so the second click of a double-click
// lands on the row that its first click highlighted.
function markSelectedNewsRow() {
  const list = $('news-list');
  for (const row of list.querySelectorAll('.news-item.selected')) row.classList.remove('selected');
  if (!isPresent(state.selectedNewsItem)) return null;
  const row = list.querySelector(`.news-item[data-article-id="${CSS.escape(String(state.selectedNewsItem))}"]`);
  if (row) row.classList.add('selected');
  return row;
}

export function selectNewsItem(id) {
  state.selectedNewsItem = id;
  markSelectedNewsRow();
}

// Arrow keys move the highlight through the articles shown, wrapping at either end, and scroll the highlighted
// row into view.
function moveNewsSelection(step) {
  const articles = shownArticles();
  if (articles.length === 0) return;
  const at = articles.findIndex((a) => a && a.article_id === state.selectedNewsItem);
  let next;
  if (at < 0) next = step > 0 ? 0 : articles.length - 1;
  else next = (at + step + articles.length) % articles.length;
  state.selectedNewsItem = articles[next].article_id;
  const row = markSelectedNewsRow();
  if (row) row.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
}

export function selectNextNewsItem() {
  moveNewsSelection(1);
}

export function selectPrevNewsItem() {
  moveNewsSelection(-1);
}

// Opens the highlighted article (Enter); false when none is highlighted or it is no longer listed.
export function openSelectedNewsItem() {
  if (!isPresent(state.selectedNewsItem)) return false;
  const article = findArticle(String(state.selectedNewsItem), [shownArticles(), state.newsArticles]);
  if (!article) return false;
  openNewsModal(article);
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Article view.

// An absolute http or https address, or null.
export function webAddress(value) {
  if (typeof value !== 'string' || value.trim() === '') return null;
  let url;
  try {
    url = new URL(value.trim());
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}

const PURIFY_CONFIG = {
  RETURN_DOM_FRAGMENT: true,
  // Nothing that submits, embeds or restyles the page; no ids or names that could shadow the page's own elements.
  FORBID_TAGS: ['form', 'input', 'button', 'select', 'option', 'textarea', 'style', 'link', 'meta', 'base', 'iframe',
    'frame', 'frameset', 'object', 'embed', 'applet', 'dialog'],
  FORBID_ATTR: ['style', 'class', 'id', 'name', 'form', 'formaction', 'action', 'target', 'srcset', 'ping'],
};

// The article body as a fragment of the page: server HTML cleaned by DOMPurify, links kept only with an absolute
// http or https address (opened in a new window, which the shell hands to the desktop's browser). Without
// DOMPurify the body is shown as plain text (parsed in an inert document, where nothing runs or loads).
export function sanitizeArticleHtml(html) {
  const purify = window.DOMPurify;
  if (!purify || typeof purify.sanitize !== 'function' || purify.isSupported === false) {
    console.error('Failed to sanitise article content: DOMPurify unavailable, showing it as text');
    const doc = new DOMParser().parseFromString(String(html), 'text/html');
    for (const node of doc.querySelectorAll('script, style, template')) node.remove();
    const text = doc.body.textContent || '';
    const frag = document.createDocumentFragment();
    frag.append(text);
    return frag;
  }
  const frag = purify.sanitize(String(html), PURIFY_CONFIG);
  for (const node of frag.querySelectorAll('*')) {
    for (const name of ['href', 'xlink:href']) {
      if (!node.hasAttribute(name)) continue;
      const href = webAddress(node.getAttribute(name));
      if (href) node.setAttribute(name, href);
      else node.removeAttribute(name);
    }
    if (node.localName === 'a' && node.hasAttribute('href')) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  }
  return frag;
}

function setBodyText(text) {
  $('news-modal-content').replaceChildren(text);
}

function setBodyHtml(html) {
  $('news-modal-content').replaceChildren(sanitizeArticleHtml(html));
}

export async function openNewsModal(article) {
  if (!article || typeof article !== 'object') return;
  const request = ++articleRequest;
  $('news-modal-headline').textContent = nonEmptyText(article.headline) ? article.headline : 'News Article';
  setSourceBadge($('news-modal-source'), article.source);
  $('news-modal-symbols').textContent = symbolsOf(article).join(', ');
  $('news-modal-time').textContent = formatDateTime(articleTime(article));
  setBodyText('Loading...');
  const link = $('news-modal-url');
  const url = webAddress(article.url);
  if (url) {
    link.href = url;
    link.classList.remove('hidden');
  } else {
    link.removeAttribute('href');
    link.classList.add('hidden');
  }
  $('news-modal').classList.remove('hidden');

  let result;
  try {
    result = await invoke('fetch_article_content', { articleId: String(article.article_id ?? '') });
  } catch (e) {
    if (request !== articleRequest) return;
    console.error('Failed to fetch article content:', e);
    if (nonEmptyText(article.summary)) setBodyHtml(article.summary);
    else setBodyText(`Failed to load content: ${e instanceof Error ? e.message : String(e)}`);
    return;
  }
  if (request !== articleRequest) return;
  if (result && nonEmptyText(result.content)) setBodyHtml(result.content);
  else if (result && nonEmptyText(result.summary)) setBodyHtml(result.summary);
  else setBodyText('No content available.');
}

export function closeNewsModal() {
  articleRequest += 1;
  $('news-modal').classList.add('hidden');
}

// ---------------------------------------------------------------------------------------------------------
// Handlers of the news pane and the article view.
export function attachNewsHandlers() {
  $('filter-news-by-symbol').addEventListener('change', (e) => {
    state.filterNewsBySymbol = e.target.checked;
    renderNewsList(false);
    saveFilterSettings();
  });
  $('pause-news').addEventListener('change', toggleNewsPause);

  const list = $('news-list');
  list.addEventListener('click', (e) => {
    list.focus();
    const row = e.target.closest('.news-item');
    if (row) selectNewsItem(findArticle(row.dataset.articleId, [shownArticles()])?.article_id ?? row.dataset.articleId);
  });
  list.addEventListener('dblclick', (e) => {
    const row = e.target.closest('.news-item');
    if (!row) return;
    const article = findArticle(row.dataset.articleId, [state.newsArticles, state.symbolNewsArticles]);
    if (article) openNewsModal(article);
  });
  list.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown') selectNextNewsItem();
    else if (e.key === 'ArrowUp') selectPrevNewsItem();
    else if (e.key === 'Enter') openSelectedNewsItem();
    else return;
    e.preventDefault();
    e.stopPropagation();
  });

  $('news-modal-close').addEventListener('click', closeNewsModal);
  $('news-modal').querySelector('.modal-backdrop').addEventListener('click', closeNewsModal);
}

registerRender('news', renderNewsList);
