// News pane: live articles, the breaking-news summaries that annotate alerts, the start-up history.

import { state } from './state.js';
import { $, isPresent, nonEmptyText, parseTime } from './format.js';
import { registerRender, scheduleRender } from './scheduler.js';
import { saveFilterSettings } from './filters.js';

const MAX_NEWS_ARTICLES = 200;
const NEWS_CONTEXT_MAX_AGE_MS = 3600000;

export function addNewsArticle(article) {
  state.diagEventCount += 1;
  if (state.isNewsPaused) {
    state.pausedNewsArticles.unshift(article);
    updateNewsPauseLabel();
    return;
  }
  state.newsArticles.unshift(article);
  if (state.newsArticles.length > MAX_NEWS_ARTICLES) state.newsArticles.length = MAX_NEWS_ARTICLES;
  scheduleRender('news');
}

function updateNewsPauseLabel() {
  const label = $('pause-news-label');
  label.textContent =
    state.isNewsPaused && state.pausedNewsArticles.length > 0 ? `Pause (${state.pausedNewsArticles.length})` : 'Pause';
}

function providerCodeToSource(code) {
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

export function renderNewsList(_isNew) {}
export function fetchSymbolNews() {}

// Handlers of the news pane.
export function attachNewsHandlers() {
  $('filter-news-by-symbol').addEventListener('change', (e) => {
    state.filterNewsBySymbol = e.target.checked;
    renderNewsList(false);
    saveFilterSettings();
  });
}

registerRender('news', renderNewsList);
