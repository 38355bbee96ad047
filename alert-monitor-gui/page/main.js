// quorvane Monitor page, entry module: the event subscriptions and the start-up sequence. The page's parts live
// in modules of their own (table, filters, symbols, sounds, status, news, patterns, dossier, chart, controls,
// settings) around the shared state (state.js), the render scheduler (scheduler.js) and the helpers (format.js).
// Everything the back end sends is inserted as text (createElement/textContent), never as markup.

import { invoke, listen } from './bridge.js';
import { state } from './state.js';
import { $, isNum, nonEmptyText } from './format.js';
import {
  addAlert,
  attachTableHandlers,
  createAlertRows,
  createLazyRows,
  renderAlerts,
  tableBody,
  updateSortIndicators,
  warmUpTable,
} from './table.js';
import { attachFilterHandlers, attachTimeRangeHandlers, FILTER_DEFS, syncFilterInputs } from './filters.js';
import { attachSymbolHandlers, renderSymbolList, updateStats, updateSymbolCounts } from './symbols.js';
import { playAlertSound } from './sounds.js';
import {
  dismissStartupTip,
  setConnectionStatus,
  setNewsConnectionStatus,
  setPatternConnectionStatus,
  showStartupTip,
  startDiagnostics,
} from './status.js';
import { addNewsArticle, attachNewsHandlers, handleNewsContext, mergeHistoricalNews } from './news.js';
import { addPatternAlert, attachPatternHandlers } from './patterns.js';
import { setupControls, setupResizeHandles } from './controls.js';
import { setupSettings } from './settings.js';

// ---------------------------------------------------------------------------------------------------------
// Settings applied at start-up.
function applySettings(s) {
  console.log('Loaded settings:', s.websocket_url, s.api_url);
  state.audioEnabled = s.audio_alerts !== false;
  for (const def of FILTER_DEFS) state.filters[def.flag] = s[def.key] !== false;
  state.filters.max_float = isNum(s.max_float_filter) && s.max_float_filter > 0 ? s.max_float_filter : 0;
  syncFilterInputs();
  state.colorSchemes.float = nonEmptyText(s.float_color_scheme) ? s.float_color_scheme : 'green-cyan-red';
  state.colorSchemes.volume = nonEmptyText(s.volume_color_scheme) ? s.volume_color_scheme : 'orange-magenta';
  state.soundType = nonEmptyText(s.alert_sound) ? s.alert_sound : 'beep';
  state.soundVolume = (isNum(s.sound_volume) ? s.sound_volume : 30) / 100;
  state.filterNewsBySymbol = s.filter_news_by_symbol !== false;
  state.filterPatternsBySymbol = s.filter_patterns_by_symbol !== false;
  $('filter-news-by-symbol').checked = state.filterNewsBySymbol;
  $('filter-patterns-by-symbol').checked = state.filterPatternsBySymbol;
  renderAlerts();
}

function alertKey(a) {
  return `${a.symbol}-${a.timestamp}-${a.alert_type_code}`;
}

function mergeHistoricalAlerts(rows) {
  const known = new Set(state.alerts.map(alertKey));
  const added = [];
  for (const row of rows) {
    if (!row || typeof row !== 'object') continue;
    const key = alertKey(row);
    if (known.has(key)) continue;
    known.add(key);
    added.push(row);
  }
  console.log(`Loaded ${rows.length} historical alerts from API (${added.length} new after dedup)`);
  if (added.length > 0) {
    state.alerts = added.concat(state.alerts);
    updateSymbolCounts();
    updateStats();
    renderSymbolList();
    renderAlerts();
  }
}

// ---------------------------------------------------------------------------------------------------------
// Handlers of the header, sidebar and table.
function attachHandlers() {
  attachTableHandlers();
  attachFilterHandlers();
  attachNewsHandlers();
  attachPatternHandlers();
  attachSymbolHandlers();
  attachTimeRangeHandlers();
  setupSettings();
  setupControls();
  $('startup-tip').addEventListener('click', dismissStartupTip);
}

// ---------------------------------------------------------------------------------------------------------
// Start-up.
function guarded(name, handler) {
  return (event) => {
    try {
      handler(event ? event.payload : undefined);
    } catch (e) {
      console.error(`Failed to handle ${name}:`, e);
    }
  };
}

function onNewAlert(payload) {
  if (!payload || typeof payload !== 'object' || typeof payload.symbol !== 'string') {
    console.warn('Ignoring malformed alert:', payload);
    return;
  }
  addAlert(payload);
}

const EVENT_HANDLERS = [
  ['new-alert', onNewAlert],
  ['connection-status', setConnectionStatus],
  ['audio-alert', () => playAlertSound()],
  ['new-pattern', (p) => p && typeof p === 'object' && addPatternAlert(p)],
  ['pattern-connection-status', setPatternConnectionStatus],
  ['new-news', (a) => a && typeof a === 'object' && addNewsArticle(a)],
  ['news-connection-status', setNewsConnectionStatus],
  ['news-context', handleNewsContext],
];

async function init() {
  startDiagnostics();
  updateSortIndicators();

  for (const [name, handler] of EVENT_HANDLERS) {
    try {
      await listen(name, guarded(name, handler));
    } catch (e) {
      console.error(`Failed to listen for ${name}:`, e);
    }
  }

  try {
    const list = await invoke('get_alerts');
    state.alerts = Array.isArray(list) ? list.filter((a) => a && typeof a === 'object') : [];
    updateSymbolCounts();
    updateStats();
    renderSymbolList();
    renderAlerts();
  } catch (e) {
    console.error('Failed to get initial alerts:', e);
  }

  try {
    setConnectionStatus(await invoke('get_connection_status'));
  } catch (e) {
    console.error('Failed to get connection status:', e);
  }
  try {
    setPatternConnectionStatus(await invoke('get_pattern_connection_status'));
  } catch (e) {
    console.error('Failed to get pattern connection status:', e);
  }
  try {
    setNewsConnectionStatus(await invoke('get_news_connection_status'));
  } catch (e) {
    console.error('Failed to get news connection status:', e);
  }

  try {
    const settings = await invoke('get_settings');
    if (!settings || typeof settings !== 'object') throw new Error('settings record is not an object');
    state.currentSettings = settings;
    applySettings(settings);
  } catch (e) {
    console.error('Failed to get settings:', e);
  }

  try {
    const rows = await invoke('fetch_recent_alerts', {});
    if (Array.isArray(rows) && rows.length > 0) mergeHistoricalAlerts(rows);
  } catch (e) {
    console.error('Failed to fetch historical alerts:', e);
  }

  try {
    const rows = await invoke('fetch_recent_news', {});
    if (Array.isArray(rows) && rows.length > 0) mergeHistoricalNews(rows);
  } catch (e) {
    console.error('Failed to fetch historical news:', e);
  }

  attachHandlers();
  setupResizeHandles();
  showStartupTip();
  if (typeof requestIdleCallback === 'function') requestIdleCallback(warmUpTable, { timeout: 1000 });
  else setTimeout(warmUpTable, 0);
}

init();

