// Render scheduler: sections marked dirty are rendered together in the next animation frame.
// It knows no feature: the table, symbol list, statistics and panes register the functions that draw their
// sections (registerRender) and the table its view geometry (registerTableView).

import { state } from './state.js';

// In a stream of alerts (a frame that inserted at least BURST_ALERTS_PER_FRAME of them), the next frame that
// inserts alerts comes at least BURST_FRAME_INTERVAL_MS after it: every such frame re-renders the whole visible
// table (all of it moves down), so its cost hardly depends on how many alerts it brings, and a few updates a
// second leave the script thread free for everything else. Single alerts are shown in the next frame.
// Meanwhile the symbol list and the statistics are brought up to date in frames of their own (never in a frame
// that inserts rows), at most every SIDE_FRAME_INTERVAL_MS.
const BURST_ALERTS_PER_FRAME = 4;
const BURST_FRAME_INTERVAL_MS = 200;
const SIDE_FRAME_INTERVAL_MS = 250;
// The news and pattern lists are redrawn whole: in a stream they are brought up to date in frames of their own
// too (never with the table or the sidebar), at most every PANE_FRAME_INTERVAL_MS.
const PANE_FRAME_INTERVAL_MS = 500;
// A stream lasts as long as its table updates come less than STREAM_WINDOW_MS apart.
const STREAM_WINDOW_MS = 1000;
// In a stream, the lists (news, patterns) or the sidebar, once they have waited OVERDUE_MS for a frame of their
// own, get the next frame to themselves, the table waiting one frame: on a slow machine, where every frame comes
// more than BURST_FRAME_INTERVAL_MS after the last, every frame would otherwise go to the table for as long as
// the stream lasts.
const OVERDUE_MS = 1000;

const dirty = { alerts: false, symbols: false, stats: false, news: false, patterns: false };
let pendingFrame = null;
// When the last frame that inserted alerts ran; whether a user's action waits for a frame.
let lastInsertFrameAt = -Infinity;
let userRenderPending = false;
// When the symbol list and statistics were last brought up to date in a stream of alerts.
let lastSideFrameAt = -Infinity;
// When the news and pattern lists were last drawn in a stream of alerts.
let lastPaneFrameAt = -Infinity;
// Since when the sidebar's and the lists' changes have waited for a frame (null: nothing waits).
let sideWaitingSince = null;
let paneWaitingSince = null;
// In a stream, set by a frame that updated the symbol list while the statistics were due too: the next frame
// without a table update brings them.
let statsFrameDue = false;

// Drawing functions by section: 'symbols', 'stats', 'alerts' (the whole table), 'new alerts' (called with the
// number of rows that can be in view), 'annotated alerts', 'flash' (the next step of the new rows' flash),
// 'news' and 'patterns' (called with true: the first item flashes). Several functions of one section run in the
// order of registration.
const renderers = new Map();
let tableView = { rowsInView: () => 0, canRefreshInPlace: () => false };

export function registerRender(section, fn) {
  if (!renderers.has(section)) renderers.set(section, []);
  renderers.get(section).push(fn);
}

// `view.rowsInView()`: an upper bound of the table rows in view; `view.canRefreshInPlace()`: whether annotated
// blocks can be rebuilt where they stand instead of a full rendering of the table.
export function registerTableView(view) {
  tableView = view;
}

// Runs the section's drawing functions and names the section in `rendered` when it has any.
function draw(rendered, section, ...args) {
  const fns = renderers.get(section) || [];
  for (const fn of fns) fn(...args);
  if (fns.length > 0) rendered.push(section);
}

export function scheduleRender(...sections) {
  for (const s of sections) if (Object.hasOwn(dirty, s)) dirty[s] = true;
  if (pendingFrame === null) pendingFrame = requestAnimationFrame(_flushRenders);
}

// A user's action (a click in the symbol list, clearing the selection) is rendered in the very next frame.
export function scheduleUserRender(...sections) {
  userRenderPending = true;
  scheduleRender(...sections);
}

function _flushRenders(now) {
  pendingFrame = null;
  const user = userRenderPending;
  userRenderPending = false;
  // In a stream of alerts the table is updated every BURST_FRAME_INTERVAL_MS; the frames between its updates
  // bring the symbol list and statistics up to date, and only they.
  const stream = !user && state.lastInsertFrameAlerts >= BURST_ALERTS_PER_FRAME && now - lastInsertFrameAt < STREAM_WINDOW_MS;
  // Blocks annotated by a breaking-news summary are rebuilt where they stand (side work) unless the table's order
  // calls for a full rendering.
  const annotations = state.annotatedSymbols.size > 0;
  const inPlace = annotations && tableView.canRefreshInPlace();
  const tableWork = state.pendingInserts.length > 0 || dirty.alerts || (annotations && !inPlace);
  // In a stream the annotated blocks wait for the table's next update, which repaints the whole visible table
  // anyway and pushes most of them out of view (rebuilt unbuilt then); refreshed in a frame of their own, rows
  // scattered over the table made the engine repaint nearly all of it a second time.
  const inPlaceWithTable = inPlace && stream && tableWork;
  const inPlaceNow = inPlace && !inPlaceWithTable;
  const sideWork = dirty.symbols || dirty.stats || inPlaceNow;
  const paneWork = dirty.news || dirty.patterns;
  const paneOverdue = stream && paneWork && paneWaitingSince !== null && now - paneWaitingSince >= OVERDUE_MS;
  const sideOverdue = stream && !paneOverdue && sideWork && sideWaitingSince !== null &&
    now - sideWaitingSince >= OVERDUE_MS;
  const tableNow = tableWork && !paneOverdue && !sideOverdue &&
    (!stream || now - lastInsertFrameAt >= BURST_FRAME_INTERVAL_MS);
  // In a stream the symbol list (in the sidebar) and the statistics (in the header) change in separate frames: in
  // one frame the engine repaints the box around all the rectangles that changed, here nearly the whole window.
  const statsOnly = stream && statsFrameDue;
  const sideNow = sideWork && !paneOverdue &&
    (!stream || sideOverdue || (!tableNow && (statsOnly || now - lastSideFrameAt >= SIDE_FRAME_INTERVAL_MS)));
  // A flash step waits for the table's next update when one is due soon, and is taken with it.
  const flashNow = state.flashStepsDue && (!stream || tableNow || !tableWork);
  const paneNow = paneWork &&
    (!stream || paneOverdue || (!tableNow && !sideNow && now - lastPaneFrameAt >= PANE_FRAME_INTERVAL_MS));
  sideWaitingSince = sideWork && !sideNow ? (sideWaitingSince ?? now) : null;
  paneWaitingSince = paneWork && !paneNow ? (paneWaitingSince ?? now) : null;
  if ((tableWork && !tableNow) || (sideWork && !sideNow) || (state.flashStepsDue && !flashNow) || (paneWork && !paneNow)) {
    pendingFrame = requestAnimationFrame(_flushRenders);
  }
  if (!tableNow && !sideNow && !flashNow && !paneNow) return;

  const start = performance.now();
  const rendered = [];
  if (sideNow) {
    const listChanges = !statsOnly && (dirty.symbols || inPlaceNow);
    if (stream && !statsOnly) lastSideFrameAt = now;
    statsFrameDue = stream && listChanges && dirty.stats;
    if (dirty.symbols && !statsOnly) {
      dirty.symbols = false;
      draw(rendered, 'symbols');
    }
    if (dirty.stats && !statsFrameDue) {
      dirty.stats = false;
      draw(rendered, 'stats');
    }
    if (inPlaceNow && !statsOnly) draw(rendered, 'annotated alerts');
    if (statsFrameDue) scheduleRender();
  }
  if (tableNow) {
    const shownRows = state.pendingInserts.length > 0 && !dirty.alerts ? tableView.rowsInView() : 0;
    if (state.pendingInserts.length > 0 || dirty.alerts) lastInsertFrameAt = now;
    if (dirty.alerts) state.lastInsertFrameAlerts = state.groupingEnabled ? state.pendingGroupedAlerts : 0;
    state.pendingGroupedAlerts = 0;
    if (annotations && !inPlace) dirty.alerts = true;
    if (dirty.alerts) {
      dirty.alerts = false;
      draw(rendered, 'alerts');
    } else if (state.pendingInserts.length > 0) {
      draw(rendered, 'new alerts', shownRows);
      if (inPlaceWithTable) draw(rendered, 'annotated alerts');
    }
  }
  if (flashNow) draw(rendered, 'flash');
  if (paneNow && stream) lastPaneFrameAt = now;
  if (paneNow && dirty.news) {
    dirty.news = false;
    draw(rendered, 'news', true);
  }
  if (paneNow && dirty.patterns) {
    dirty.patterns = false;
    draw(rendered, 'patterns', true);
  }
  const total = performance.now() - start;
  if (total > 50) console.warn(`[DIAG] _flushRenders took ${Math.round(total)}ms [${rendered.join(', ')}]`);
}
