// Diagnostics, connection badges, the pause button's text and the start-up tip.

import { state } from './state.js';
import { $, el, nonEmptyText } from './format.js';
import { domRowCount } from './table.js';

let diagWindowStart = 0;
let lastHeartbeat = 0;
let startupTipTimer = null;

export function startDiagnostics() {
  diagWindowStart = performance.now();
  lastHeartbeat = diagWindowStart;
  setInterval(() => {
    const now = performance.now();
    const seconds = (now - diagWindowStart) / 1000;
    if (state.diagEventCount > 0) {
      console.log(
        `[DIAG] ${state.diagEventCount} events in ${seconds.toFixed(1)}s (${(state.diagEventCount / seconds).toFixed(1)}/s)` +
          ` | alerts: ${state.alerts.length} | DOM rows: ${domRowCount()}`,
      );
    }
    state.diagEventCount = 0;
    diagWindowStart = now;
  }, 10000);
  setInterval(() => {
    const now = performance.now();
    const gap = now - lastHeartbeat;
    if (gap > 500) console.warn(`[DIAG] JS thread was blocked for ${Math.round(gap)}ms`);
    lastHeartbeat = now;
  }, 200);
  document.addEventListener(
    'click',
    (e) => {
      const t = e.target instanceof Element ? e.target : null;
      const tag = t ? t.tagName : String(e.target && e.target.nodeName);
      console.log(`[DIAG] document click: ${tag}#${t ? t.id : ''}.${t ? t.getAttribute('class') || '' : ''}`);
    },
    true,
  );
  console.log('[DIAG] Diagnostics started');
}

// ---------------------------------------------------------------------------------------------------------
// Connection badges.
export function setConnectionStatus(status) {
  let connected;
  let protocol = null;
  if (status !== null && typeof status === 'object') {
    connected = status.connected === true;
    protocol = nonEmptyText(status.protocol) ? status.protocol : null;
  } else {
    connected = status === true;
  }
  const badge = $('connection-status');
  badge.replaceChildren();
  if (connected) {
    if (protocol) badge.append(el('span', 'status-protocol', protocol));
    badge.append('Connected');
    badge.className = 'status connected';
  } else {
    badge.append('Disconnected');
    badge.className = 'status disconnected';
  }
  console.log('Alerts connection status:', connected ? 'Connected' : 'Disconnected', protocol ?? '');
}

function setSmallBadge(id, connected) {
  const badge = $(id);
  badge.textContent = connected === true ? 'Connected' : 'Disconnected';
  badge.className = connected === true ? 'status connected small' : 'status disconnected small';
}

export function setPatternConnectionStatus(connected) {
  setSmallBadge('pattern-connection-status', connected);
}

export function setNewsConnectionStatus(connected) {
  setSmallBadge('news-connection-status', connected);
}

// ---------------------------------------------------------------------------------------------------------
// Pause button text (the pause itself belongs to the window controls).
export function updatePauseButton() {
  const btn = $('pause-btn');
  btn.textContent = state.isPaused ? `Resume (${state.pausedAlerts.length})` : 'Pause';
  btn.classList.toggle('paused', state.isPaused);
}

// ---------------------------------------------------------------------------------------------------------
// Start-up tip.
export function showStartupTip() {
  const tip = $('startup-tip');
  tip.classList.remove('hidden', 'hiding');
  clearTimeout(startupTipTimer);
  startupTipTimer = setTimeout(dismissStartupTip, 8000);
}

export function dismissStartupTip() {
  const tip = $('startup-tip');
  if (tip.classList.contains('hiding') || tip.classList.contains('hidden')) return;
  clearTimeout(startupTipTimer);
  startupTipTimer = null;
  tip.classList.add('hiding');
  setTimeout(() => {
    tip.classList.add('hidden');
    tip.classList.remove('hiding');
  }, 300);
}
