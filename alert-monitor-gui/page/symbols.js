// Symbol list and statistics.
// Symbol list and statistics.

import { state } from './state.js';
import { $, ALERT_TYPES, el } from './format.js';
import { registerRender, scheduleUserRender } from './scheduler.js';
import { updateFilterBanner } from './filters.js';
import { fetchSymbolNews, forgetSymbolNews } from './news.js';
import { showContextMenu } from './controls.js';
export function updateSymbolCounts() {
  const counts = new Map();
  for (const a of state.alerts) counts.set(a.symbol, (counts.get(a.symbol) || 0) + 1);
  state.symbolCounts = counts;
}

function sortedSymbols() {
  return [...state.symbolCounts.keys()].sort();
}

// Brings the list up to date in place: entries are kept per symbol and only changed counts and classes are
// written, so a frame of new alerts for symbols already listed touches a few text nodes, not the whole list.
export function renderSymbolList() {
  const list = $('symbol-list');
  const query = state.symbolSearchQuery.toLowerCase();
  const existing = new Map();
  for (const item of list.children) existing.set(item.dataset.symbol, item);
  const items = [];
  for (const symbol of sortedSymbols()) {
    if (!String(symbol).toLowerCase().includes(query)) continue;
    let cls = 'symbol-item';
    if (state.selectedSymbols.has(symbol)) cls += ' selected';
    if (state.mutedSymbols.has(symbol)) cls += ' muted';
    const count = String(state.symbolCounts.get(symbol));
    let item = existing.get(symbol);
    if (item) {
      if (item.className !== cls) item.className = cls;
      const badge = item.lastElementChild;
      if (badge.textContent !== count) badge.textContent = count;
    } else {
      item = el('div', cls);
      item.dataset.symbol = symbol;
      item.append(el('span', 'symbol-name', symbol), el('span', 'symbol-count', count));
    }
    items.push(item);
  }
  // Entries that are no longer listed go; new ones are put in their places (the rest stay where they are, so a
  // new symbol costs one insertion, not the whole list taken out and put back).
  const wanted = new Set(items);
  for (const child of [...list.children]) if (!wanted.has(child)) child.remove();
  let cursor = list.firstElementChild;
  for (const item of items) {
    if (item === cursor) cursor = cursor.nextElementSibling;
    else list.insertBefore(item, cursor);
  }
}

function handleSymbolClick(symbol, event) {
  const ctrl = event.ctrlKey || event.metaKey;
  if (event.shiftKey && state.lastClickedSymbol !== null) {
    const ordered = sortedSymbols();
    let from = ordered.indexOf(state.lastClickedSymbol);
    if (from < 0) from = 0;
    const to = ordered.indexOf(symbol);
    const range = to < 0 ? [symbol] : ordered.slice(Math.min(from, to), Math.max(from, to) + 1);
    if (ctrl) range.forEach((s) => state.selectedSymbols.add(s));
    else state.selectedSymbols = new Set(range);
  } else if (ctrl) {
    if (state.selectedSymbols.has(symbol)) state.selectedSymbols.delete(symbol);
    else state.selectedSymbols.add(symbol);
    state.lastClickedSymbol = symbol;
  } else {
    if (state.selectedSymbols.size === 1 && state.selectedSymbols.has(symbol)) state.selectedSymbols = new Set();
    else state.selectedSymbols = new Set([symbol]);
    state.lastClickedSymbol = symbol;
  }
  scheduleUserRender('symbols', 'alerts', 'news', 'patterns');
  fetchSymbolNews();
}

function clearSymbolSelection() {
  state.selectedSymbols = new Set();
  state.lastClickedSymbol = null;
  forgetSymbolNews();
  scheduleUserRender('symbols', 'alerts', 'news', 'patterns');
}

function setText(id, text) {
  const node = $(id);
  if (node.textContent !== text) node.textContent = text;
}

export function updateStats() {
  const counts = new Map();
  for (const a of state.alerts) counts.set(a.alert_type, (counts.get(a.alert_type) || 0) + 1);
  for (const [type, def] of Object.entries(ALERT_TYPES)) setText(def.stat, String(counts.get(type) || 0));
  setText('stat-total-count', String(state.alerts.length));
}

// Handlers of the symbol list.
export function attachSymbolHandlers() {

  const list = $('symbol-list');
  list.addEventListener('click', (e) => {
    const item = e.target.closest('.symbol-item');
    if (item) handleSymbolClick(item.dataset.symbol, e);
  });
  list.addEventListener('contextmenu', (e) => {
    const item = e.target.closest('.symbol-item');
    if (!item) return;
    e.preventDefault();
    showContextMenu(e.clientX, e.clientY, item.dataset.symbol, null, null);
  });
  $('symbol-search-input').addEventListener('input', (e) => {
    state.symbolSearchQuery = e.target.value;
    renderSymbolList();
  });
  $('clear-symbols-btn').addEventListener('click', clearSymbolSelection);
}

registerRender('symbols', () => {
  updateSymbolCounts();
  renderSymbolList();
});
registerRender('stats', () => {
  updateStats();
  updateFilterBanner();
});
