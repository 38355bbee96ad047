// Controls that act on the whole window: the symbols' context menu, muting, the pause of the alert table, the
// two resize handles of the bottom panes, Always on Top, Reconnect and the keyboard shortcuts.
import { invoke } from './bridge.js';
import { state } from './state.js';
import { $ } from './format.js';
import { updatePauseButton } from './status.js';
import { maxAlerts, renderAlerts, toggleGrouping } from './table.js';
import { renderSymbolList, updateStats, updateSymbolCounts } from './symbols.js';
import { closeSymbolDossier, openSymbolDossier } from './dossier.js';
import { closeNewsModal, openSelectedNewsItem } from './news.js';
import { toggleSettings } from './settings.js';
import { exportAlerts } from './export.js';

const HANDLE_PX = 4;
const MIN_PANES_HEIGHT = 100;
const MAX_PANES_HEIGHT = 600;
const MIN_PANE_WIDTH = 100;
const FEEDBACK_MS = 1000;

// ---------------------------------------------------------------------------------------------------------
// Context menu.
const menu = () => $('context-menu');
// Counts the openings of the menu: a command that completes after the menu was opened again for another
// target leaves that newer menu alone.
let menuOpening = 0;

export function showContextMenu(x, y, symbol, alertTimestamp, alertPrice) {
  menuOpening += 1;
  state.contextMenuSymbol = symbol;
  state.contextMenuAlertTimestamp = alertTimestamp ?? null;
  state.contextMenuAlertPrice = Number.isFinite(alertPrice) ? alertPrice : null;
  $('ctx-mute').textContent = state.mutedSymbols.has(symbol) ? 'Unmute Symbol' : 'Mute Symbol';
  const watched = state.patternAlerts.some((p) => p && p.symbol === symbol);
  $('ctx-add-pattern').classList.toggle('hidden', watched);
  $('ctx-remove-pattern').classList.toggle('hidden', !watched);
  const box = menu();
  box.style.left = `${x}px`;
  box.style.top = `${y}px`;
  box.classList.remove('hidden');
}

export function hideContextMenu() {
  menu().classList.add('hidden');
  state.contextMenuSymbol = null;
  state.contextMenuAlertTimestamp = null;
  state.contextMenuAlertPrice = null;
}

function hideAfterCall(opening) {
  if (opening === menuOpening) hideContextMenu();
}

// The watchlist entries show the outcome for a second, then their own text again.
const feedbackTimers = new Map();
function showFeedback(item, textNow, textAfter) {
  clearTimeout(feedbackTimers.get(item.id));
  item.textContent = textNow;
  feedbackTimers.set(
    item.id,
    setTimeout(() => {
      item.textContent = textAfter;
      feedbackTimers.delete(item.id);
    }, FEEDBACK_MS),
  );
}

const WATCHLIST_ENTRIES = {
  'ctx-add-pattern': {
    command: 'add_to_pattern_watchlist',
    done: 'Added!',
    text: 'Add to Pattern Watchlist',
    failure: 'Failed to add symbol to pattern watchlist:',
  },
  'ctx-remove-pattern': {
    command: 'remove_from_pattern_watchlist',
    done: 'Removed!',
    text: 'Remove from Pattern Watchlist',
    failure: 'Failed to remove symbol from pattern watchlist:',
  },
};

async function runWatchlistEntry(item, symbol, opening) {
  const entry = WATCHLIST_ENTRIES[item.id];
  try {
    console.log(await invoke(entry.command, { symbol }));
    showFeedback(item, entry.done, entry.text);
  } catch (e) {
    console.error(entry.failure, e);
    showFeedback(item, 'Failed!', entry.text);
  }
  hideAfterCall(opening);
}

async function onMenuClick(event) {
  const item = event.target.closest('.context-menu-item');
  const symbol = state.contextMenuSymbol;
  if (!item || symbol === null) return;
  const opening = menuOpening;
  switch (item.id) {
    case 'ctx-symbol-details':
      openSymbolDossier(symbol, state.contextMenuAlertTimestamp, state.contextMenuAlertPrice);
      hideContextMenu();
      break;
    case 'ctx-mute':
      if (state.mutedSymbols.has(symbol)) unmuteSymbol(symbol);
      else muteSymbol(symbol);
      hideContextMenu();
      break;
    case 'ctx-tradingview':
      try {
        await invoke('open_tradingview', { symbol });
      } catch (e) {
        console.error('Failed to open TradingView:', e);
      }
      hideAfterCall(opening);
      break;
    case 'ctx-copy':
      try {
        await navigator.clipboard.writeText(symbol);
      } catch (e) {
        console.error('Failed to copy symbol:', e);
      }
      hideAfterCall(opening);
      break;
    default:
      if (Object.hasOwn(WATCHLIST_ENTRIES, item.id)) await runWatchlistEntry(item, symbol, opening);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Muting.
export function muteSymbol(symbol) {
  state.mutedSymbols.add(symbol);
  afterMuteChange();
}

export function unmuteSymbol(symbol) {
  state.mutedSymbols.delete(symbol);
  afterMuteChange();
}

export function unmuteAllSymbols() {
  state.mutedSymbols.clear();
  afterMuteChange();
}

function afterMuteChange() {
  updateUnmuteButtonVisibility();
  renderSymbolList();
  renderAlerts();
}

export function updateUnmuteButtonVisibility() {
  const btn = $('unmute-all-btn');
  const n = state.mutedSymbols.size;
  btn.classList.toggle('hidden', n === 0);
  btn.textContent = `Unmute (${n})`;
}

// ---------------------------------------------------------------------------------------------------------
// Pause of the alert table.
export function togglePause() {
  state.isPaused = !state.isPaused;
  updatePauseButton();
  if (state.isPaused || state.pausedAlerts.length === 0) return;
  const list = state.pausedAlerts.concat(state.alerts);
  const max = maxAlerts();
  if (list.length > max) list.length = max;
  state.alerts = list;
  state.pausedAlerts = [];
  updateSymbolCounts();
  updateStats();
  renderSymbolList();
  renderAlerts();
}

// ---------------------------------------------------------------------------------------------------------
// Resize handles of the bottom panes.
let drag = null;

function panesWidth() {
  return $('bottom-panes').getBoundingClientRect().width;
}

function setNewsWidth(px) {
  // A fixed width: the news pane no longer grows with the window, the pattern pane takes the rest.
  $('news-pane').style.flex = `0 0 ${px}px`;
}

function startDrag(event, kind) {
  if (event.button !== 0) return;
  event.preventDefault();
  const handle = event.currentTarget;
  drag = {
    kind,
    handle,
    startX: event.clientX,
    startY: event.clientY,
    startHeight: $('bottom-panes').getBoundingClientRect().height,
    startNewsWidth: $('news-pane').getBoundingClientRect().width,
  };
  handle.classList.add('dragging');
  document.body.classList.add(kind === 'h' ? 'resizing-h' : 'resizing-v');
}

function moveDrag(event) {
  if (!drag) return;
  if (drag.kind === 'h') {
    const height = drag.startHeight + (drag.startY - event.clientY);
    $('bottom-panes').style.height = `${Math.min(MAX_PANES_HEIGHT, Math.max(MIN_PANES_HEIGHT, height))}px`;
  } else {
    const news = Math.max(MIN_PANE_WIDTH, drag.startNewsWidth - (event.clientX - drag.startX));
    if (panesWidth() - news - HANDLE_PX >= MIN_PANE_WIDTH) setNewsWidth(news);
  }
}

function endDrag() {
  if (!drag) return;
  drag.handle.classList.remove('dragging');
  document.body.classList.remove('resizing-h', 'resizing-v');
  drag = null;
  saveLayout();
}

// Both sizes are saved after every drag, whichever handle moved.
async function saveLayout() {
  if (!state.currentSettings) return;
  const width = panesWidth();
  const news = $('news-pane').getBoundingClientRect().width;
  const height = Math.round($('bottom-panes').getBoundingClientRect().height);
  const ratio = (width - news - HANDLE_PX) / (width - HANDLE_PX);
  const settings = { ...state.currentSettings, bottom_panes_height: height, pattern_pane_ratio: ratio };
  try {
    await invoke('update_settings', { settings });
    state.currentSettings.bottom_panes_height = height;
    state.currentSettings.pattern_pane_ratio = ratio;
  } catch (e) {
    console.error('Failed to save resize settings:', e);
  }
}

function applySavedLayout() {
  const s = state.currentSettings;
  if (!s) return;
  if (Number.isFinite(s.bottom_panes_height) && s.bottom_panes_height !== 0) {
    $('bottom-panes').style.height = `${s.bottom_panes_height}px`;
  }
  if (Number.isFinite(s.pattern_pane_ratio) && s.pattern_pane_ratio !== 0) {
    const width = panesWidth();
    const pattern = (width - HANDLE_PX) * s.pattern_pane_ratio;
    setNewsWidth(width - pattern - HANDLE_PX);
  }
}

export function setupResizeHandles() {
  $('resize-handle-h').addEventListener('mousedown', (e) => startDrag(e, 'h'));
  $('resize-handle-v').addEventListener('mousedown', (e) => startDrag(e, 'v'));
  document.addEventListener('mousemove', moveDrag);
  document.addEventListener('mouseup', endDrag);
  applySavedLayout();
}

// ---------------------------------------------------------------------------------------------------------
// Always on Top and Reconnect.
export async function toggleAlwaysOnTop() {
  try {
    await invoke('set_always_on_top', { enabled: $('always-on-top').checked });
  } catch (e) {
    console.error('Failed to set always-on-top:', e);
  }
}

export async function reconnectAlerts() {
  console.log('Manual reconnect requested');
  const badge = $('connection-status');
  badge.textContent = 'Reconnecting...';
  badge.className = 'status reconnecting';
  try {
    await invoke('reconnect');
  } catch (e) {
    console.error('Reconnect failed:', e);
    badge.textContent = 'Disconnected';
    badge.className = 'status disconnected';
  }
}

// ---------------------------------------------------------------------------------------------------------
// Keyboard.
// Keys typed into a form control are the control's own: text, checkboxes, radio buttons, the slider, and the
// settings form's choices (where a letter picks an option).
function isTyping(target) {
  return (
    target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement
  );
}

const isShown = (id) => !$(id).classList.contains('hidden');

function runCommand(name) {
  invoke(name).catch((e) => console.error(`Failed to ${name.replace('_', ' ')}:`, e));
}

export function handleKeydown(event) {
  if (isTyping(event.target)) return;
  const key = event.key;
  const lower = typeof key === 'string' ? key.toLowerCase() : '';
  if (event.ctrlKey && event.shiftKey && (lower === 'd' || lower === 'i')) {
    event.preventDefault();
    runCommand('open_devtools');
  } else if (key === ' ') {
    event.preventDefault();
    togglePause();
  } else if (lower === 'g') {
    event.preventDefault();
    toggleGrouping();
  } else if (key === 'Escape') {
    if (isShown('dossier-panel')) closeSymbolDossier();
    else if (isShown('news-modal')) closeNewsModal();
    else toggleSettings();
  } else if (key === 'Enter') {
    // The news list handles its own Enter; elsewhere Enter opens the highlighted article.
    openSelectedNewsItem();
  } else if (event.ctrlKey && lower === 'w') {
    event.preventDefault();
    runCommand('close_window');
  } else if (event.ctrlKey && lower === 'e') {
    event.preventDefault();
    exportAlerts();
  }
}

export function setupControls() {
  document.addEventListener('click', (e) => {
    if (!menu().classList.contains('hidden') && !menu().contains(e.target)) hideContextMenu();
  });
  $('unmute-all-btn').addEventListener('click', unmuteAllSymbols);
  $('pause-btn').addEventListener('click', togglePause);
  $('always-on-top').addEventListener('change', toggleAlwaysOnTop);
  $('reconnect-btn').addEventListener('click', reconnectAlerts);
  $('export-btn').addEventListener('click', exportAlerts);
  document.addEventListener('keydown', handleKeydown);
}

// The menu's entries (Symbol Details among them) work from the moment the module is evaluated.
menu().addEventListener('click', onMenuClick);
