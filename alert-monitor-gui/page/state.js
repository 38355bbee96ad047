// Shared state of the page.
//
// Every value that more than one module reads or changes lives in the one exported object `state`; modules
// import it and read and assign its fields directly (`state.alerts = []`, `state.selectedSymbols.add(s)`).
// Nothing else is exported from here, and no module keeps a copy of a field that another module may replace
// (read `state.alerts` when needed, never `const alerts = state.alerts` kept across calls).
// A module's private state (timers, caches of its own elements, the dossier's and the chart's own state) stays
// in that module as its own `let` bindings.
export const state = {
  // AlertRow records, newest first.
  alerts: [],
  // The last settings record loaded or saved (null until loaded).
  currentSettings: null,
  audioEnabled: true,
  // Alert filters: the eleven type flags, the three tier flags, and the float ceiling (0 = off).
  filters: {
    hod_break: true,
    lod_break: true,
    volume_acceleration: true,
    top_reversal: true,
    bottom_reversal: true,
    squeeze: true,
    micro_squeeze: true,
    open_momentum: true,
    fade_entry: true,
    hod_reversal: true,
    lod_bounce: true,
    tier_a: true,
    tier_b: true,
    tier_c: true,
    max_float: 0,
  },
  bannerDismissed: false,
  colorSchemes: { float: 'green-cyan-red', volume: 'orange-magenta' },
  // Symbol list: symbol -> number of alerts, the selection, the anchor of a range selection, the search text.
  symbolCounts: new Map(),
  selectedSymbols: new Set(),
  lastClickedSymbol: null,
  symbolSearchQuery: '',
  // Time window of the table in minutes, 0 = all.
  timeRangeMinutes: 0,
  mutedSymbols: new Set(),
  // Target of the context menu.
  contextMenuSymbol: null,
  contextMenuAlertTimestamp: null,
  contextMenuAlertPrice: null,
  // Symbol -> latest breaking-news summary ({ headline, article_time, keywords, news_sentiment, received_at }).
  newsContextCache: new Map(),
  // Alert pause and the alerts held while paused, newest first.
  isPaused: false,
  pausedAlerts: [],
  groupingEnabled: false,
  expandedGroups: new Set(),
  sortColumn: 'time',
  sortDirection: 'desc',
  soundType: 'beep',
  soundVolume: 0.3,
  // Pattern alerts and news articles, newest first.
  patternAlerts: [],
  newsArticles: [],
  pausedNewsArticles: [],
  symbolNewsArticles: [],
  selectedNewsItem: null,
  isNewsPaused: false,
  isLoadingSymbolNews: false,
  filterNewsBySymbol: true,
  filterPatternsBySymbol: true,

  // Work waiting for the next animation frame (read by the render scheduler).
  // New alerts ({ alert, rows }) that passed the filters, oldest first, waiting to be inserted at the top of the
  // table by the next frame (all of one frame in one insertion, so the table is laid out once per frame, not once
  // per alert).
  pendingInserts: [],
  // How many alerts the last frame that inserted alerts inserted.
  lastInsertFrameAlerts: 0,
  // Alerts that scheduled a rendering of the grouped view since its last rendering.
  pendingGroupedAlerts: 0,
  // Whether a step of the new rows' flash is due.
  flashStepsDue: false,
  // Symbols whose alerts a breaking-news summary has annotated since the last frame, with the summary's serial
  // number, and the number of summaries so far (a block built after a summary already shows it).
  annotatedSymbols: new Map(),
  summarySerial: 0,

  // Events received since the last diagnostics report.
  diagEventCount: 0,
};
