// quorvane Monitor page: alert table, filters, symbol list, statistics, sounds and the frame of the panes.
// Everything the back end sends is inserted as text (createElement/textContent), never as markup.

// ---------------------------------------------------------------------------------------------------------
// Bridge to the back end, taken once from the shell's page-side object.
const bridge = window.__QUORVANE__ || {};
const invoke =
  typeof bridge.invoke === 'function'
    ? bridge.invoke.bind(bridge)
    : () => Promise.reject('command bridge unavailable');
const listen =
  typeof bridge.listen === 'function'
    ? bridge.listen.bind(bridge)
    : () => Promise.reject('event bridge unavailable');

// ---------------------------------------------------------------------------------------------------------
// Global state.
let alerts = [];
let currentSettings = null;
let audioEnabled = true;
const filters = {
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
};
let bannerDismissed = false;
const colorSchemes = { float: 'green-cyan-red', volume: 'orange-magenta' };
let symbolCounts = new Map();
let selectedSymbols = new Set();
let lastClickedSymbol = null;
let symbolSearchQuery = '';
let timeRangeMinutes = 0;
const mutedSymbols = new Set();
let contextMenuSymbol = null;
let contextMenuAlertTimestamp = null;
let contextMenuAlertPrice = null;
const newsContextCache = new Map();
let isPaused = false;
let pausedAlerts = [];
let groupingEnabled = false;
const expandedGroups = new Set();
let sortColumn = 'time';
let sortDirection = 'desc';
let soundType = 'beep';
let soundVolume = 0.3;
let patternAlerts = [];
let newsArticles = [];
let pausedNewsArticles = [];
let symbolNewsArticles = [];
let selectedNewsItem = null;
let isNewsPaused = false;
let isLoadingSymbolNews = false;
let filterNewsBySymbol = true;
let filterPatternsBySymbol = true;

// Render scheduler: sections marked dirty are rendered together in the next animation frame.
const dirty = { alerts: false, symbols: false, stats: false, news: false, patterns: false };
let pendingFrame = null;
// New alerts ({ alert, rows }) that passed the filters, oldest first, waiting to be inserted at the top of the
// table by the next frame (all of one frame in one insertion, so the table is laid out once per frame, not once
// per alert), and the number of table rows they make.
let pendingInserts = [];
let pendingInsertRows = 0;
// When the last frame that inserted alerts ran and how many it inserted; whether a user's action waits for a frame.
let lastInsertFrameAt = -Infinity;
let lastInsertFrameAlerts = 0;
let userRenderPending = false;
// When the symbol list and statistics were last brought up to date in a stream of alerts.
let lastSideFrameAt = -Infinity;
// In a stream, set by a frame that updated the symbol list while the statistics were due too: the next frame
// without a table update brings them.
let statsFrameDue = false;
// Rows that flash ({ rows, start, step }), oldest first, and the timer that asks for the frame of their next step.
let flashBatches = [];
let flashTimer = null;
let flashStepsDue = false;
// Alerts that scheduled a rendering of the grouped view since its last rendering.
let pendingGroupedAlerts = 0;
// Symbols whose alerts a breaking-news summary has annotated since the last frame.
// Symbols whose alerts a breaking-news summary has annotated since the last frame, with the summary's serial
// number; the number of summaries so far; the number when each block's first row was built (a block built after a
// summary already shows it).
const annotatedSymbols = new Map();
let summarySerial = 0;
const blockBuiltAt = new WeakMap();
// The alert each block's first row was built from.
const blockAlerts = new WeakMap();

// Diagnostics counters.
let diagEventCount = 0;
let diagWindowStart = 0;
let lastHeartbeat = 0;

// Audio.
let audioContext = null;
let startupTipTimer = null;

// ---------------------------------------------------------------------------------------------------------
// Constants.
const MAX_RENDERED_ALERTS = 200;
const MAX_TABLE_ROWS = MAX_RENDERED_ALERTS * 3;
// In a stream of alerts (a frame that inserted at least BURST_ALERTS_PER_FRAME of them), the next frame that
// inserts alerts comes at least BURST_FRAME_INTERVAL_MS after it: every such frame re-renders the whole visible
// table (all of it moves down), so its cost hardly depends on how many alerts it brings, and a few updates a
// second leave the script thread free for everything else. Single alerts are shown in the next frame.
// Meanwhile the symbol list and the statistics are brought up to date in frames of their own (never in a frame
// that inserts rows), at most every SIDE_FRAME_INTERVAL_MS.
const BURST_ALERTS_PER_FRAME = 4;
const BURST_FRAME_INTERVAL_MS = 200;
const SIDE_FRAME_INTERVAL_MS = 250;
// A stream lasts as long as its table updates come less than STREAM_WINDOW_MS apart.
const STREAM_WINDOW_MS = 1000;
const DEFAULT_MAX_ALERTS = 1000;
const MAX_NEWS_ARTICLES = 200;
const MAX_PATTERN_ALERTS = 100;
const NEWS_CONTEXT_MAX_AGE_MS = 3600000;

const ALERT_TYPES = {
  hod_break: { label: 'HOD Break', cls: 'type-hod', stat: 'stat-hod-count' },
  lod_break: { label: 'LOD Break', cls: 'type-lod', stat: 'stat-lod-count' },
  volume_acceleration: { label: 'Vol Accel', cls: 'type-vol', stat: 'stat-vol-count' },
  top_reversal: { label: 'Top Rev', cls: 'type-top', stat: 'stat-top-count' },
  bottom_reversal: { label: 'Bot Rev', cls: 'type-bot', stat: 'stat-bot-count' },
  squeeze: { label: 'Squeeze', cls: 'type-sq', stat: 'stat-sq-count' },
  micro_squeeze: { label: 'μSQZ', cls: 'type-msq', stat: 'stat-msq-count' },
  open_momentum: { label: 'OM', cls: 'type-om', stat: 'stat-om-count' },
  fade_entry: { label: 'Fade', cls: 'type-fade', stat: 'stat-fade-count' },
  hod_reversal: { label: 'HODR', cls: 'type-hod-rev', stat: 'stat-hod-rev-count' },
  lod_bounce: { label: 'LODB', cls: 'type-lod-bnc', stat: 'stat-lod-bnc-count' },
};

// The fourteen filter checkboxes: input id, flag in `filters`, settings key.
const FILTER_DEFS = [
  { id: 'filter-tier-a', flag: 'tier_a', key: 'show_tier_a' },
  { id: 'filter-tier-b', flag: 'tier_b', key: 'show_tier_b' },
  { id: 'filter-tier-c', flag: 'tier_c', key: 'show_tier_c' },
  { id: 'filter-hod', flag: 'hod_break', key: 'show_hod_break' },
  { id: 'filter-lod', flag: 'lod_break', key: 'show_lod_break' },
  { id: 'filter-vol', flag: 'volume_acceleration', key: 'show_volume_accel' },
  { id: 'filter-om', flag: 'open_momentum', key: 'show_open_momentum' },
  { id: 'filter-top', flag: 'top_reversal', key: 'show_top_reversal' },
  { id: 'filter-bot', flag: 'bottom_reversal', key: 'show_bottom_reversal' },
  { id: 'filter-squeeze', flag: 'squeeze', key: 'show_squeeze' },
  { id: 'filter-msq', flag: 'micro_squeeze', key: 'show_micro_squeeze' },
  { id: 'filter-fade', flag: 'fade_entry', key: 'show_fade_entry' },
  { id: 'filter-hod-rev', flag: 'hod_reversal', key: 'show_hod_reversal' },
  { id: 'filter-lod-bnc', flag: 'lod_bounce', key: 'show_lod_bounce' },
];

const TIER_FLAGS = { A: 'tier_a', B: 'tier_b', C: 'tier_c' };
const TIER_ORDER = { A: 1, B: 2, C: 3 };

const COUNTRY_ALPHA3 = {
  USA: 'US', GBR: 'GB', CAN: 'CA', CHN: 'CN', JPN: 'JP', DEU: 'DE', FRA: 'FR', AUS: 'AU', IND: 'IN',
  BRA: 'BR', KOR: 'KR', MEX: 'MX', ITA: 'IT', ESP: 'ES', NLD: 'NL', CHE: 'CH', SWE: 'SE', NOR: 'NO',
  DNK: 'DK', FIN: 'FI', IRL: 'IE', ISR: 'IL', SGP: 'SG', HKG: 'HK', TWN: 'TW', NZL: 'NZ', ZAF: 'ZA',
  RUS: 'RU', POL: 'PL', BEL: 'BE', AUT: 'AT', PRT: 'PT', GRC: 'GR', CZE: 'CZ', HUN: 'HU', TUR: 'TR',
  THA: 'TH', MYS: 'MY', IDN: 'ID', PHL: 'PH', VNM: 'VN', ARE: 'AE', SAU: 'SA', ARG: 'AR', CHL: 'CL',
  COL: 'CO', PER: 'PE', LUX: 'LU', BMU: 'BM', CYM: 'KY',
};

const NEWS_BADGE_CLASSES = {
  FDA: 'news-badge-fda',
  Crypto: 'news-badge-crypto',
  AI: 'news-badge-ai',
  'Prediction Market': 'news-badge-pred',
};

const soundDefinitions = {
  beep: { frequency: 880, duration: 0.15, type: 'sine', envelope: 'hold', repeats: 1 },
  chime: { frequency: 1200, duration: 0.3, type: 'sine', envelope: 'decay', repeats: 1 },
  ding: { frequency: 1000, duration: 0.1, type: 'triangle', envelope: 'hold', repeats: 1 },
  blip: { frequency: 600, duration: 0.08, type: 'square', envelope: 'hold', repeats: 1 },
  alert: { frequency: 440, duration: 0.2, type: 'sawtooth', envelope: 'hold', repeats: 2 },
};

// ---------------------------------------------------------------------------------------------------------
// Small DOM and number helpers.
const $ = (id) => document.getElementById(id);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const isPresent = (v) => v !== undefined && v !== null;
const nonEmptyText = (v) => typeof v === 'string' && v.length > 0;
const fixed = (v, digits) => (isNum(v) ? v.toFixed(digits) : '-');
const signed = (v, digits) => (isNum(v) ? (v >= 0 ? '+' : '') + v.toFixed(digits) : '-');

function tableBody() {
  return $('alert-tbody');
}

function domRowCount() {
  return tableBody().rows.length;
}

function maxAlerts() {
  const m = currentSettings && currentSettings.max_alerts;
  return isNum(m) && m > 0 ? m : DEFAULT_MAX_ALERTS;
}

function parseTime(ts) {
  if (ts === undefined || ts === null || ts === '') return NaN;
  return new Date(ts).getTime();
}

// ---------------------------------------------------------------------------------------------------------
// Formatting helpers (also used by the news pane and the dossier).
const timeFormat = new Intl.DateTimeFormat('en-US', {
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
});
const pad2 = (n) => String(n).padStart(2, '0');

function formatTime(ts) {
  const ms = parseTime(ts);
  if (Number.isNaN(ms)) return '-';
  return timeFormat.format(ms);
}

function formatBarTime(ts) {
  if (!isPresent(ts) || ts === '') return '-';
  return formatTime(ts);
}

function formatDateTime(ts) {
  const ms = parseTime(ts);
  if (Number.isNaN(ms)) return '';
  const d = new Date(ms);
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
  );
}

function formatReverseSplitDate(ts) {
  const ms = parseTime(ts);
  if (Number.isNaN(ms)) return '-';
  const d = new Date(ms);
  return `${pad2(d.getMonth() + 1)}/${pad2(d.getDate())}`;
}

function formatAlertType(type) {
  const def = Object.hasOwn(ALERT_TYPES, type) ? ALERT_TYPES[type] : null;
  return def ? { label: def.label, cls: def.cls } : { label: String(type ?? ''), cls: '' };
}

function escapeHtml(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// One loaded image per region code; rows get clones, which share its decoded picture.
const flagImages = new Map();

function countryToFlag(code) {
  if (typeof code !== 'string' || code === '') return null;
  let cc = code.toUpperCase();
  if (cc.length === 3 && Object.hasOwn(COUNTRY_ALPHA3, cc)) cc = COUNTRY_ALPHA3[cc];
  if (!/^[A-Z]{2}$/.test(cc)) return null;
  let proto = flagImages.get(cc);
  if (!proto) {
    proto = document.createElement('img');
    proto.className = 'flag-icon';
    proto.src = `flags/${cc.toLowerCase()}.svg`;
    proto.alt = cc;
    proto.width = 16;
    proto.height = 12;
    flagImages.set(cc, proto);
  }
  return proto.cloneNode(false);
}

// ---------------------------------------------------------------------------------------------------------
// Colour classes.
function getVolumeRatioClass(ratio) {
  const suffix = colorSchemes.volume === 'orange-magenta' ? '-om' : '-yr';
  if (isNum(ratio) && ratio >= 5.0) return `ratio-high${suffix}`;
  if (isNum(ratio) && ratio >= 2.0) return `ratio-medium${suffix}`;
  return 'ratio-normal';
}

function getFloatClass(floatShares) {
  if (!isNum(floatShares) || floatShares === 0) return 'float-normal';
  const suffix = colorSchemes.float === 'green-cyan-red' ? '-gcr' : '-gyr';
  if (floatShares < 1000000) return `float-tiny${suffix}`;
  if (floatShares < 10000000) return `float-low${suffix}`;
  if (floatShares > 50000000) return `float-high${suffix}`;
  return 'float-normal';
}

function getSplitClass(date) {
  const ms = parseTime(date);
  if (Number.isNaN(ms)) return 'split-old';
  const days = (Date.now() - ms) / 86400000;
  if (days <= 30) return 'split-recent';
  if (days <= 90) return 'split-medium';
  return 'split-old';
}

function sentimentOf(alert) {
  return isNum(alert.news_sentiment) ? alert.news_sentiment : 0;
}

function getHeadlineClass(sentiment) {
  if (sentiment >= 0.7) return 'news-headline-positive';
  if (sentiment <= -0.7) return 'news-headline-negative';
  return 'news-headline-neutral';
}

function tierLetter(alert) {
  return String(alert.tier_display ?? '').toUpperCase();
}

// ---------------------------------------------------------------------------------------------------------
// Cells of an alert block.
function joinWithSpaces(parent, pieces) {
  pieces.forEach((piece, i) => {
    if (i > 0) parent.append(' ');
    parent.append(piece);
  });
  return parent;
}

function isBreakAlert(alert) {
  return (
    ['H', 'L', 'O'].includes(alert.alert_type_code) ||
    ['hod_break', 'lod_break', 'open_momentum'].includes(alert.alert_type)
  );
}

function formatAlertDetails(alert, parent) {
  const pieces = [];
  const signals = Array.isArray(alert.reversal_signals) ? alert.reversal_signals : [];
  if (signals.length > 0) {
    const span = el('span', 'reversal-signals', signals.join(', '));
    if (nonEmptyText(alert.details)) span.title = alert.details;
    pieces.push(span);
  } else if (nonEmptyText(alert.details)) {
    pieces.push(alert.details);
  }
  if (isBreakAlert(alert)) {
    if (isNum(alert.break_count)) {
      const n = alert.break_count;
      const level = n >= 5 ? 'high' : n >= 3 ? 'medium' : 'normal';
      pieces.push(el('span', `break-count break-count-${level}`, `#${n}`));
    }
    if (isNum(alert.acceleration_ratio)) {
      const r = alert.acceleration_ratio;
      const cls = r >= 5.0 ? 'ratio-high-yr' : r >= 2.0 ? 'ratio-medium-yr' : 'ratio-normal';
      pieces.push(el('span', cls, `Accel:${r.toFixed(1)}x`));
    }
    if (isNum(alert.break_velocity) && isNum(alert.break_count) && alert.break_count > 1) {
      pieces.push(el('span', 'break-velocity', `${alert.break_velocity.toFixed(1)}/min`));
    }
    if (isNum(alert.move_from_close)) {
      const m = alert.move_from_close;
      pieces.push(el('span', m >= 0 ? 'positive' : 'negative', `${signed(m, 1)}%close`));
    }
  }
  if (isNum(alert.volume) && alert.volume > 0) {
    pieces.push(el('span', 'bar-volume', `Bar:${alert.volume_display ?? ''}`));
  }
  if (nonEmptyText(alert.session_volume_display)) {
    pieces.push(el('span', 'session-volume', `Ses:${alert.session_volume_display}`));
  }
  return joinWithSpaces(parent, pieces);
}

function formatNewsIcon(alert) {
  if (alert.has_breaking_news !== true) return null;
  const newsMs = parseTime(alert.latest_news_ts);
  const known = !Number.isNaN(newsMs);
  const recent = known && Date.now() - newsMs > 30 * 60000;
  const s = sentimentOf(alert);
  let color;
  if (s >= 0.7) color = recent ? '#16a34a' : '#22c55e';
  else if (s <= -0.7) color = recent ? '#dc2626' : '#ef4444';
  else color = recent ? '#d97706' : '#f97316';
  const label = recent ? 'Recent News' : 'Breaking News';
  const keywords = Array.isArray(alert.breaking_news_keywords) ? alert.breaking_news_keywords : [];
  const lines = [
    known ? `${label} (${formatTime(alert.latest_news_ts)})` : label,
    nonEmptyText(alert.news_headline) ? alert.news_headline : 'Breaking news available',
    keywords.length > 0 ? `Keywords: ${keywords.join(', ')}` : 'No keywords',
    `Sentiment: ${s > 0 ? '+' : ''}${s.toFixed(2)}`,
  ];
  const icon = el('span', 'news-icon', recent ? '📰' : '⚡');
  icon.style.color = color;
  icon.title = lines.join('\n');
  return icon;
}

function formatNewsKeywords(alert) {
  const keywords = Array.isArray(alert.breaking_news_keywords) ? alert.breaking_news_keywords : [];
  if (alert.has_breaking_news !== true || keywords.length === 0) return null;
  const box = el('div', 'news-keywords');
  const pieces = keywords.slice(0, 3).map((k) => {
    const extra = Object.hasOwn(NEWS_BADGE_CLASSES, k) ? ` ${NEWS_BADGE_CLASSES[k]}` : '';
    return el('span', `news-badge${extra}`, k);
  });
  if (keywords.length > 3) pieces.push(`+${keywords.length - 3}`);
  return joinWithSpaces(box, pieces);
}

function truncateHeadline(text) {
  const chars = Array.from(text);
  return chars.length > 120 ? `${chars.slice(0, 117).join('')}...` : text;
}

function createTypeBadge(alert) {
  const t = formatAlertType(alert.alert_type);
  return el('span', t.cls ? `type-badge ${t.cls}` : 'type-badge', t.label);
}

function createTierBadge(alert) {
  const tier = String(alert.tier_display ?? '');
  return el('span', `tier-badge tier-${tier.toLowerCase()}`, tier);
}

function fillPriceCell(td, alert) {
  td.append(`$${fixed(alert.price, 2)} `);
  const move = alert.move_percent;
  td.append(el('span', `move ${isNum(move) && move < 0 ? 'negative' : 'positive'}`, `${signed(move, 1)}%`));
  if (isNum(alert.vwap_distance_pct)) {
    const v = alert.vwap_distance_pct;
    td.append(el('div', `price-vwap ${v >= 0 ? 'positive' : 'negative'}`, `${signed(v, 1)}% VWAP`));
  }
}

function fillVolumeCell(td, alert) {
  td.append(`${alert.volume_display ?? ''} `);
  td.append(
    el('span', `volume-ratio ${getVolumeRatioClass(alert.volume_ratio)}`, `(${fixed(alert.volume_ratio, 1)}x)`),
  );
}

function setRowData(tr, alert) {
  tr.setAttribute('data-symbol', String(alert.symbol ?? ''));
  tr.setAttribute('data-alert-timestamp', String(alert.timestamp ?? ''));
  tr.setAttribute('data-alert-price', String(alert.price ?? ''));
}

function blockRow(alert, rowClass, isNew) {
  const tr = document.createElement('tr');
  tr.className = `tier-${tierLetter(alert).toLowerCase()} ${rowClass}${isNew ? ' new-row' : ''}`;
  setRowData(tr, alert);
  return tr;
}

// Rows of an alert's block: a third one carries its breaking-news headline.
function blockRowCount(alert) {
  return alert.has_breaking_news === true && nonEmptyText(alert.news_headline) ? 3 : 2;
}

function groupKeyOf(alert) {
  return `${alert.symbol}:${alert.alert_type}`;
}

// Empty rows of a block with their fixed cells; a block starts as clones of these (one deep copy per row is far
// cheaper than creating its two dozen elements one by one, which matters when hundreds of alerts arrive a second).
function rowTemplate(cells) {
  const tr = document.createElement('tr');
  for (const [cls, ...children] of cells) {
    const td = el('td', cls);
    td.append(...children);
    tr.append(td);
  }
  return tr;
}
let blockTemplates = null;
function templates() {
  blockTemplates ||= {
    row1: rowTemplate([
      ['time'],
      ['type'],
      ['symbol'],
      ['price'],
      ['volume'],
      ['float'],
      ['reverse-split'],
      ['tier'],
    ]),
    row2: rowTemplate([
      [''],
      ['country-cell', el('span', 'country')],
      ['company-cell', el('span', 'company-name')],
      ['sector-industry'],
      ['source'],
      ['details'],
      ['news-keywords-cell'],
      ['bar-time'],
    ]),
  };
  return blockTemplates;
}

// Builds the two or three rows of one alert. `group` (optional) adds the grouped view's expand icon and count.
function buildAlertBlock(alert, isNew, group) {
  const t = templates();
  const tier = tierLetter(alert).toLowerCase();
  const hasNews = alert.has_breaking_news === true;
  const hasHeadline = hasNews && nonEmptyText(alert.news_headline);
  const rowClass = (name, last) =>
    `tier-${tier} ${name}${isNew ? ' new-row' : ''}${last ? ' block-end' : ''}${group && group.count > 1 ? ' grouped' : ''}`;

  const row1 = t.row1.cloneNode(true);
  row1.className = rowClass('alert-row-1', false);
  setRowData(row1, alert);
  blockAlerts.set(row1, alert);
  blockBuiltAt.set(row1, summarySerial);
  const timeCell = row1.firstChild;
  timeCell.textContent = formatTime(alert.timestamp);
  const typeCell = timeCell.nextSibling;
  if (group) {
    const expanded = expandedGroups.has(group.key);
    const icon = el('span', expanded ? 'group-expand-icon expanded' : 'group-expand-icon', expanded ? '▾' : '▸');
    icon.dataset.groupKey = group.key;
    typeCell.append(icon, el('span', 'group-count', group.count));
  }
  typeCell.append(createTypeBadge(alert));
  const symbolCell = typeCell.nextSibling;
  if (hasNews) symbolCell.className = 'symbol has-breaking-news';
  symbolCell.textContent = String(alert.symbol ?? '');
  const icon = formatNewsIcon(alert);
  if (icon) symbolCell.append(' ', icon);
  const priceCell = symbolCell.nextSibling;
  fillPriceCell(priceCell, alert);
  const volumeCell = priceCell.nextSibling;
  fillVolumeCell(volumeCell, alert);
  const floatCell = volumeCell.nextSibling;
  floatCell.className = `float ${getFloatClass(alert.float_shares)}`;
  floatCell.textContent = nonEmptyText(alert.float_display) ? alert.float_display : '-';
  const splitCell = floatCell.nextSibling;
  splitCell.className = `reverse-split ${getSplitClass(alert.reverse_split_date)}`;
  splitCell.textContent = formatReverseSplitDate(alert.reverse_split_date);
  splitCell.nextSibling.append(createTierBadge(alert));

  const row2 = t.row2.cloneNode(true);
  row2.className = rowClass('alert-row-2', !hasHeadline);
  setRowData(row2, alert);
  const countryCell = row2.firstChild.nextSibling;
  const flag = countryToFlag(alert.country);
  if (flag) countryCell.firstChild.append(flag);
  countryCell.firstChild.append(typeof alert.country === 'string' ? alert.country : '');
  const companyCell = countryCell.nextSibling;
  const company = companyCell.firstChild;
  if (nonEmptyText(alert.company_name)) {
    company.textContent = alert.company_name;
    company.title = alert.company_name;
  } else {
    company.textContent = '-';
  }
  const sectorCell = companyCell.nextSibling;
  const sectorText = [alert.sector, alert.industry].filter(nonEmptyText).join(' / ') || '-';
  sectorCell.textContent = sectorText;
  sectorCell.title = sectorText;
  const sourceCell = sectorCell.nextSibling;
  let source = nonEmptyText(alert.data_source) ? alert.data_source : '-';
  if (nonEmptyText(alert.subscription_type)) source += ` [${alert.subscription_type}]`;
  sourceCell.textContent = source;
  const detailsCell = sourceCell.nextSibling;
  formatAlertDetails(alert, detailsCell);
  const keywords = formatNewsKeywords(alert);
  if (keywords) detailsCell.nextSibling.append(keywords);
  row2.lastChild.textContent = formatBarTime(alert.bar_timestamp);

  const frag = document.createDocumentFragment();
  frag.append(row1, row2);
  if (hasHeadline) {
    const row3 = document.createElement('tr');
    row3.className = rowClass('alert-row-3', true);
    setRowData(row3, alert);
    let text = `⚡ ${truncateHeadline(alert.news_headline)}`;
    if (nonEmptyText(alert.latest_news_ts)) text += ` (${formatTime(alert.latest_news_ts)})`;
    const cell = el('td', `news-headline-cell ${getHeadlineClass(sentimentOf(alert))}`, text);
    cell.colSpan = 7;
    row3.append(document.createElement('td'), cell);
    frag.append(row3);
  }
  return frag;
}

function createAlertRows(alert, isNew) {
  return buildAlertBlock(alert, isNew, null);
}

function createGroupedAlertRows(alert, count, allAlerts, isNew) {
  const key = groupKeyOf(alert);
  const frag = buildAlertBlock(alert, isNew, count > 1 ? { key, count } : null);
  if (count > 1 && expandedGroups.has(key)) {
    for (const member of allAlerts.slice(1)) frag.append(createGroupChildRows(member, key));
  }
  return frag;
}

function createGroupChildRows(alert, groupKey) {
  const tr = blockRow(alert, 'alert-row-1 group-child', false);
  tr.dataset.groupKey = groupKey;
  tr.append(el('td', 'time', formatTime(alert.timestamp)));
  const typeCell = el('td', 'type');
  typeCell.append(createTypeBadge(alert));
  tr.append(typeCell);
  tr.append(el('td', 'symbol', alert.symbol));
  const priceCell = el('td', 'price');
  fillPriceCell(priceCell, alert);
  tr.append(priceCell);
  const volumeCell = el('td', 'volume');
  fillVolumeCell(volumeCell, alert);
  tr.append(volumeCell);
  tr.append(el('td', 'float', nonEmptyText(alert.float_display) ? alert.float_display : '-'));
  tr.append(formatAlertDetails(alert, el('td', 'details')));
  const tierCell = el('td', 'tier');
  tierCell.append(createTierBadge(alert));
  tr.append(tierCell);
  return tr;
}

function createEmptyStateRow() {
  const tr = el('tr', 'empty-row');
  const td = el('td', 'empty-state');
  td.colSpan = 8;
  td.append(el('h3', null, 'No alerts yet'), el('p', null, 'Waiting for alerts...'));
  tr.append(td);
  return tr;
}

// ---------------------------------------------------------------------------------------------------------
// Sorting and grouping.
const collator = new Intl.Collator();

function sortValue(alert, key) {
  switch (key) {
    case 'time': {
      const ms = parseTime(alert.timestamp);
      return Number.isNaN(ms) ? 0 : ms;
    }
    case 'type':
      return String(alert.alert_type ?? '');
    case 'symbol':
      return String(alert.symbol ?? '');
    case 'price':
      return isNum(alert.price) ? alert.price : 0;
    case 'volume':
      return isNum(alert.volume_ratio) ? alert.volume_ratio : 0;
    case 'float':
      return isNum(alert.float_shares) ? alert.float_shares : 0;
    case 'split': {
      const ms = parseTime(alert.reverse_split_date);
      return Number.isNaN(ms) ? 0 : ms;
    }
    case 'tier':
      return TIER_ORDER[tierLetter(alert)] ?? 4;
    default:
      return undefined;
  }
}

const SORT_KEYS = new Set(['time', 'type', 'symbol', 'price', 'volume', 'float', 'split', 'tier']);

function sortAlerts(list) {
  if (!SORT_KEYS.has(sortColumn)) return list.slice();
  const sign = sortDirection === 'asc' ? 1 : -1;
  const keyed = list.map((alert) => ({ alert, value: sortValue(alert, sortColumn) }));
  keyed.sort((x, y) => {
    const c =
      typeof x.value === 'string' ? collator.compare(x.value, String(y.value)) : x.value - y.value;
    return c === 0 ? 0 : sign * c;
  });
  return keyed.map((k) => k.alert);
}

function handleSortClick(column) {
  if (sortColumn === column) {
    sortDirection = sortDirection === 'asc' ? 'desc' : 'asc';
  } else {
    sortColumn = column;
    sortDirection = 'desc';
  }
  updateSortIndicators();
  renderAlerts();
}

function updateSortIndicators() {
  document.querySelectorAll('.alert-table th.sortable').forEach((th) => {
    const sorted = th.dataset.sort === sortColumn;
    th.classList.toggle('sorted', sorted);
    th.classList.toggle('desc', sorted && sortDirection === 'desc');
    const icon = th.querySelector('.sort-icon');
    if (icon) icon.textContent = sorted ? (sortDirection === 'asc' ? '▲' : '▼') : '▼';
  });
}

function groupAlerts(list) {
  const groups = new Map();
  for (const alert of list) {
    const key = groupKeyOf(alert);
    const g = groups.get(key);
    if (g) {
      g.count += 1;
      g.members.push(alert);
    } else {
      groups.set(key, { key, alert, count: 1, members: [alert] });
    }
  }
  return [...groups.values()];
}

function toggleGrouping() {
  const box = $('group-alerts');
  box.checked = !box.checked;
  groupingEnabled = box.checked;
  renderAlerts();
}

// ---------------------------------------------------------------------------------------------------------
// Table rendering and new alerts.
function renderAlerts() {
  pendingInserts = [];
  pendingInsertRows = 0;
  annotatedSymbols.clear();
  const body = tableBody();
  const visible = sortAlerts(alerts.filter(passesFilter));
  const frag = document.createDocumentFragment();
  if (visible.length === 0) {
    frag.append(createEmptyStateRow());
  } else if (groupingEnabled) {
    for (const g of groupAlerts(visible).slice(0, MAX_RENDERED_ALERTS)) {
      frag.append(createGroupedAlertRows(g.alert, g.count, g.members, false));
    }
  } else {
    // As with new alerts, only the blocks that can be in view are built at once.
    const shownRows = rowsInView();
    let rows = 0;
    for (const alert of visible.slice(0, MAX_RENDERED_ALERTS)) {
      frag.append(rows < shownRows ? createAlertRows(alert, false) : createLazyRows(alert));
      rows += blockRowCount(alert);
    }
  }
  body.classList.toggle('grouped-view', groupingEnabled);
  body.replaceChildren(frag);
  reserveLazySpace(body);
  updateFilterBanner();
}

function addAlert(alert) {
  diagEventCount += 1;
  applyCachedNewsContext(alert);
  if (isPaused) {
    pausedAlerts.unshift(alert);
    updatePauseButton();
    return;
  }
  alerts.unshift(alert);
  const max = maxAlerts();
  if (alerts.length > max) alerts.length = max;
  scheduleRender('symbols', 'stats');
  if (groupingEnabled) {
    pendingGroupedAlerts += 1;
    scheduleRender('alerts');
    return;
  }
  if (!passesFilter(alert)) return;
  const rows = blockRowCount(alert);
  pendingInserts.push({ alert, rows });
  pendingInsertRows += rows;
  // A queued alert with a full table of newer rows queued after it would be cut off as soon as it was inserted.
  while (pendingInsertRows - pendingInserts[0].rows >= MAX_TABLE_ROWS) pendingInsertRows -= pendingInserts.shift().rows;
  scheduleRender();
}

// Inserts the queued alerts at the top of the body, newest first, in one fragment, and trims the body to
// MAX_TABLE_ROWS rows. Only the blocks that can be in view are built whole; the older ones go in as empty rows
// of the block (class `lazy`) that are filled when they are scrolled into view: in a burst most rows are cut off
// the table before anyone could see them, and building their cells would cost more than all the rest.
function insertPendingAlerts(shownRows) {
  const blocks = [];
  const built = [];
  const lazyBlocks = [];
  let rows = 0;
  for (let i = pendingInserts.length - 1; i >= 0; i--) {
    const { alert, rows: n } = pendingInserts[i];
    if (rows < shownRows) {
      const block = createAlertRows(alert, true);
      built.push(...block.children);
      blocks.push(block);
    } else {
      const lazy = createLazyRows(alert);
      lazyBlocks.push(lazy.firstChild);
      blocks.push(lazy);
    }
    rows += n;
  }
  lastInsertFrameAlerts = pendingInserts.length;
  pendingInserts = [];
  pendingInsertRows = 0;

  const body = tableBody();
  if (body.firstElementChild && body.firstElementChild.classList.contains('empty-row')) body.replaceChildren();
  const frag = document.createDocumentFragment();
  frag.append(...blocks);
  body.insertBefore(frag, body.firstChild);
  trimTableRows(body);
  reserveLazySpace(body);
  const batch = flashRows(built);
  for (const row1 of lazyBlocks) lazyFlashBatch.set(row1, batch);
}

// Scroll offset and height of the table's scrolling area, kept by a scroll listener and a resize observer:
// reading them in a frame would force a layout first. Until the observer reports, the window's height serves.
let tableScrollTop = 0;
let tableViewHeight = window.innerHeight;
// No row is lower than this on average over a block: the first row holds the 24 px tier badge, the second and
// third at least one line of text.
const MIN_ROW_HEIGHT_PX = 24;
// Space kept below the table per unbuilt row, so that the table scrolls as far as if they were built.
const LAZY_ROW_PX = 30;
// An upper bound of the number of rows that can be in view.
function rowsInView() {
  return Math.ceil((tableScrollTop + tableViewHeight) / MIN_ROW_HEIGHT_PX) + 1;
}

// The rows of one block: its first row and the rows up to the next first row.
function blockRowsOf(row1) {
  const rows = [row1];
  for (let next = row1.nextElementSibling; next && !next.classList.contains('alert-row-1'); next = next.nextElementSibling) {
    rows.push(next);
  }
  return rows;
}

// Empty rows standing for an alert's block (classes and data attributes only) until it is scrolled into view.
// They take no part in layout and painting (no box at all: creating and destroying the boxes of the hundreds of
// them that a burst inserts and trims cost about a quarter of each table update); the table's bottom padding keeps
// their space instead. All rows within the rows-in-view bound are built, and they are at least that bound times
// MIN_ROW_HEIGHT_PX high, so an unbuilt row is never where it would be seen.
// A new alert's unbuilt block is not marked new: it joins the flash of the rows inserted with it when it is built
// (restyling hundreds of unseen rows at every flash step would cost more than the step itself).
const lazyFlashBatch = new WeakMap();
function createLazyRows(alert) {
  const tier = tierLetter(alert).toLowerCase();
  const count = blockRowCount(alert);
  const frag = document.createDocumentFragment();
  const row1 = document.createElement('tr');
  row1.className = `tier-${tier} alert-row-1 lazy`;
  setRowData(row1, alert);
  blockAlerts.set(row1, alert);
  blockBuiltAt.set(row1, summarySerial);
  frag.append(row1);
  // Further rows are shallow copies of the first (its data attributes with it).
  for (let i = 2; i <= count; i++) {
    const tr = row1.cloneNode(false);
    tr.className = `tier-${tier} alert-row-${i}${i === count ? ' block-end' : ''} lazy`;
    frag.append(tr);
  }
  return frag;
}

// Builds the cells of a lazy block in its rows; a block built while the rows inserted with it still flash joins
// their flash at its current step.
function fillLazyBlock(row1) {
  const alert = blockAlerts.get(row1);
  const lazy = blockRowsOf(row1);
  const built = alert ? [...createAlertRows(alert, false).children] : [];
  let rows = lazy;
  if (built.length !== lazy.length) {
    if (alert) row1.before(...built);
    for (const r of lazy) r.remove();
    rows = built;
  } else {
    lazy.forEach((row, i) => {
      row.append(...built[i].childNodes);
      row.classList.remove('lazy');
    });
  }
  const batch = lazyFlashBatch.get(row1);
  if (batch && batch.step < FLASH_STEPS) {
    for (const row of rows) {
      row.classList.add('new-row');
      if (batch.step > 0) row.classList.add(`flash-step-${batch.step}`);
      batch.rows.push(row);
    }
  }
}

// Fills the lazy blocks that may be in view (after a scroll or a change of the window's height).
function fillLazyRowsInView() {
  const rows = tableBody().rows;
  const bound = Math.min(rowsInView(), rows.length);
  for (let i = 0; i < bound && i < rows.length; i++) {
    const row = rows[i];
    if (row.classList.contains('lazy') && row.classList.contains('alert-row-1')) fillLazyBlock(row);
  }
  reserveLazySpace(tableBody());
}

// Keeps LAZY_ROW_PX per unbuilt row as the table's bottom padding (on the table, not the body: a change of the
// body's own style restyles every row in it).
let lazyRowsOfBody = null;
let lazySpacePx = 0;
function reserveLazySpace(body) {
  lazyRowsOfBody ||= body.getElementsByClassName('lazy');
  const px = lazyRowsOfBody.length * LAZY_ROW_PX;
  if (px === lazySpacePx) return;
  lazySpacePx = px;
  body.parentElement.style.paddingBottom = px > 0 ? `${px}px` : '';
}

// A breaking-news summary changes only the blocks of its symbol. In the plain view (newest first, no time
// range, not grouped) a full rendering would show the same blocks in the same order, so those blocks are rebuilt
// where they stand; a summary in every frame of a burst would otherwise rebuild the whole table in every frame.
function canRefreshInPlace() {
  return !groupingEnabled && sortColumn === 'time' && sortDirection === 'desc' && timeRangeMinutes === 0;
}

function refreshAnnotatedBlocks() {
  const body = tableBody();
  // Blocks that cannot be in view are rebuilt as lazy blocks.
  const inView = new Set(Array.prototype.slice.call(body.rows, 0, rowsInView()));
  for (const [symbol, at] of annotatedSymbols) {
    for (const row of body.querySelectorAll(`tr.alert-row-1[data-symbol="${CSS.escape(String(symbol))}"]`)) {
      const alert = blockAlerts.get(row);
      if (!alert || blockBuiltAt.get(row) >= at) continue;
      const old = blockRowsOf(row);
      // An unbuilt block holds nothing to update unless it gains or loses its headline row.
      if (row.classList.contains('lazy') && old.length === blockRowCount(alert)) continue;
      row.before(inView.has(row) ? createAlertRows(alert, false) : createLazyRows(alert));
      for (const r of old) r.remove();
    }
  }
  annotatedSymbols.clear();
  trimTableRows(body);
  reserveLazySpace(body);
}

// Removes the rows beyond MAX_TABLE_ROWS. (Not with a Range: every Range stays live until it is collected,
// and the engine updates each live Range on every insertion and removal of a row, which made each of them
// cost in proportion to the number of trims since the last garbage collection.)
function trimTableRows(body) {
  const rows = body.rows;
  for (let excess = rows.length - MAX_TABLE_ROWS; excess > 0; excess--) body.lastElementChild.remove();
}

// New rows flash for FLASH_MS: the class `new-row` tints them, and the tint fades in FLASH_STEPS steps. A step is
// taken in an animation frame (with the table's other changes of that frame, so in a stream of alerts it costs
// no rendering of its own); one timer asks for the frame of the next step due.
const FLASH_MS = 1000;
const FLASH_STEPS = 4;
const FLASH_STEP_MS = FLASH_MS / FLASH_STEPS;
function flashRows(rows) {
  const batch = { rows, start: performance.now(), step: 0 };
  flashBatches.push(batch);
  armFlashTimer();
  return batch;
}

function armFlashTimer() {
  if (flashTimer !== null || flashBatches.length === 0) return;
  const due = Math.min(...flashBatches.map((b) => b.start + (b.step + 1) * FLASH_STEP_MS));
  flashTimer = setTimeout(() => {
    flashTimer = null;
    flashStepsDue = true;
    scheduleRender();
  }, Math.max(0, due - performance.now()));
}

// Moves every flashing batch on to the step its age calls for.
function advanceFlashSteps() {
  flashStepsDue = false;
  const now = performance.now();
  flashBatches = flashBatches.filter((batch) => {
    const step = Math.min(FLASH_STEPS, Math.floor((now - batch.start) / FLASH_STEP_MS));
    if (step === batch.step) return true;
    const previous = batch.step > 0 ? `flash-step-${batch.step}` : null;
    const next = `flash-step-${step}`;
    const last = step === FLASH_STEPS;
    // One change of a row's classes per step (each change is a style invalidation of its own).
    for (const row of batch.rows) {
      if (!row.isConnected) continue;
      if (last) {
        if (previous) row.classList.remove('new-row', previous);
        else row.classList.remove('new-row');
      } else if (!previous || !row.classList.replace(previous, next)) {
        row.classList.add(next);
      }
    }
    batch.step = step;
    return !last;
  });
  armFlashTimer();
}

async function clearAlerts() {
  try {
    await invoke('clear_alerts');
  } catch (e) {
    console.error('Failed to clear alerts:', e);
    return;
  }
  alerts = [];
  pausedAlerts = [];
  symbolCounts = new Map();
  selectedSymbols = new Set();
  lastClickedSymbol = null;
  symbolSearchQuery = '';
  $('symbol-search-input').value = '';
  isPaused = false;
  updatePauseButton();
  updateStats();
  renderSymbolList();
  renderAlerts();
  renderNewsList(false);
  renderPatternList(false);
}

// The row 2 right after a hovered row 1 is highlighted with it.
function setPairHover(row, on) {
  if (!row.classList.contains('alert-row-1')) return;
  const next = row.nextElementSibling;
  if (next && next.classList.contains('alert-row-2')) next.classList.toggle('pair-hover', on);
}

// ---------------------------------------------------------------------------------------------------------
// Filters.
function passesFilter(alert) {
  if (mutedSymbols.has(alert.symbol)) return false;
  if (Object.hasOwn(ALERT_TYPES, alert.alert_type) && !filters[alert.alert_type]) return false;
  const tier = tierLetter(alert);
  if (Object.hasOwn(TIER_FLAGS, tier) && !filters[TIER_FLAGS[tier]]) return false;
  if (filters.max_float > 0 && isNum(alert.float_shares) && alert.float_shares !== 0 && alert.float_shares > filters.max_float) {
    return false;
  }
  if (selectedSymbols.size > 0 && !selectedSymbols.has(alert.symbol)) return false;
  if (timeRangeMinutes > 0) {
    const ms = parseTime(alert.timestamp);
    if (!Number.isNaN(ms) && Date.now() - ms > timeRangeMinutes * 60000) return false;
  }
  return true;
}

function syncFilterInputs() {
  for (const def of FILTER_DEFS) $(def.id).checked = filters[def.flag];
  checkFloatRadio(filters.max_float);
}

function checkFloatRadio(value) {
  const radios = [...document.querySelectorAll('input[name="float-filter"]')];
  const match = radios.find((r) => Number(r.value) === value);
  (match || $('filter-float-off')).checked = true;
}

function setAllFilterFlags(on) {
  for (const def of FILTER_DEFS) filters[def.flag] = on;
  filters.max_float = 0;
  syncFilterInputs();
  renderAlerts();
  saveFilterSettings();
}

function selectAllFilters() {
  setAllFilterFlags(true);
}

function clearAllFilters() {
  setAllFilterFlags(false);
}

async function saveFilterSettings() {
  if (!currentSettings) return;
  const settings = { ...currentSettings };
  for (const def of FILTER_DEFS) settings[def.key] = filters[def.flag];
  settings.float_color_scheme = colorSchemes.float;
  settings.volume_color_scheme = colorSchemes.volume;
  settings.filter_news_by_symbol = filterNewsBySymbol;
  settings.filter_patterns_by_symbol = filterPatternsBySymbol;
  settings.max_float_filter = filters.max_float;
  try {
    await invoke('update_settings', { settings });
    currentSettings = settings;
  } catch (e) {
    console.error('Failed to save filter settings:', e);
  }
}

function updateFilterBanner() {
  const banner = $('active-filter-banner');
  if (filters.max_float > 0 && !bannerDismissed) {
    const hidden = alerts.filter((a) => isNum(a.float_shares) && a.float_shares > filters.max_float).length;
    const millions = filters.max_float / 1000000;
    $('filter-banner-text').textContent =
      `Float ≤${millions}M — ${hidden} alert${hidden === 1 ? '' : 's'} hidden`;
    banner.classList.remove('hidden');
  } else {
    banner.classList.add('hidden');
  }
}

// ---------------------------------------------------------------------------------------------------------
// Symbol list and statistics.
function updateSymbolCounts() {
  const counts = new Map();
  for (const a of alerts) counts.set(a.symbol, (counts.get(a.symbol) || 0) + 1);
  symbolCounts = counts;
}

function sortedSymbols() {
  return [...symbolCounts.keys()].sort();
}

// Brings the list up to date in place: entries are kept per symbol and only changed counts and classes are
// written, so a frame of new alerts for symbols already listed touches a few text nodes, not the whole list.
function renderSymbolList() {
  const list = $('symbol-list');
  const query = symbolSearchQuery.toLowerCase();
  const existing = new Map();
  for (const item of list.children) existing.set(item.dataset.symbol, item);
  const items = [];
  for (const symbol of sortedSymbols()) {
    if (!String(symbol).toLowerCase().includes(query)) continue;
    let cls = 'symbol-item';
    if (selectedSymbols.has(symbol)) cls += ' selected';
    if (mutedSymbols.has(symbol)) cls += ' muted';
    const count = String(symbolCounts.get(symbol));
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
  if (event.shiftKey && lastClickedSymbol !== null) {
    const ordered = sortedSymbols();
    let from = ordered.indexOf(lastClickedSymbol);
    if (from < 0) from = 0;
    const to = ordered.indexOf(symbol);
    const range = to < 0 ? [symbol] : ordered.slice(Math.min(from, to), Math.max(from, to) + 1);
    if (ctrl) range.forEach((s) => selectedSymbols.add(s));
    else selectedSymbols = new Set(range);
  } else if (ctrl) {
    if (selectedSymbols.has(symbol)) selectedSymbols.delete(symbol);
    else selectedSymbols.add(symbol);
    lastClickedSymbol = symbol;
  } else {
    if (selectedSymbols.size === 1 && selectedSymbols.has(symbol)) selectedSymbols = new Set();
    else selectedSymbols = new Set([symbol]);
    lastClickedSymbol = symbol;
  }
  scheduleUserRender('symbols', 'alerts', 'news', 'patterns');
  fetchSymbolNews();
}

function clearSymbolSelection() {
  selectedSymbols = new Set();
  lastClickedSymbol = null;
  symbolNewsArticles = [];
  scheduleUserRender('symbols', 'alerts', 'news', 'patterns');
}

function setText(id, text) {
  const node = $(id);
  if (node.textContent !== text) node.textContent = text;
}

function updateStats() {
  const counts = new Map();
  for (const a of alerts) counts.set(a.alert_type, (counts.get(a.alert_type) || 0) + 1);
  for (const [type, def] of Object.entries(ALERT_TYPES)) setText(def.stat, String(counts.get(type) || 0));
  setText('stat-total-count', String(alerts.length));
}

// ---------------------------------------------------------------------------------------------------------
// Render scheduler and diagnostics.
function scheduleRender(...sections) {
  for (const s of sections) if (Object.hasOwn(dirty, s)) dirty[s] = true;
  if (pendingFrame === null) pendingFrame = requestAnimationFrame(_flushRenders);
}

// A user's action (a click in the symbol list, clearing the selection) is rendered in the very next frame.
function scheduleUserRender(...sections) {
  userRenderPending = true;
  scheduleRender(...sections);
}

function _flushRenders(now) {
  pendingFrame = null;
  const user = userRenderPending;
  userRenderPending = false;
  // In a stream of alerts the table is updated every BURST_FRAME_INTERVAL_MS; the frames between its updates
  // bring the symbol list and statistics up to date, and only they.
  const stream = !user && lastInsertFrameAlerts >= BURST_ALERTS_PER_FRAME && now - lastInsertFrameAt < STREAM_WINDOW_MS;
  // Blocks annotated by a breaking-news summary are rebuilt where they stand (side work) unless the table's order
  // calls for a full rendering.
  const annotations = annotatedSymbols.size > 0;
  const inPlace = annotations && canRefreshInPlace();
  const tableWork = pendingInserts.length > 0 || dirty.alerts || (annotations && !inPlace);
  const tableNow = tableWork && (!stream || now - lastInsertFrameAt >= BURST_FRAME_INTERVAL_MS);
  // In a stream the annotated blocks wait for the table's next update, which repaints the whole visible table
  // anyway and pushes most of them out of view (rebuilt unbuilt then); refreshed in a frame of their own, rows
  // scattered over the table made the engine repaint nearly all of it a second time.
  const inPlaceWithTable = inPlace && stream && tableWork;
  const inPlaceNow = inPlace && !inPlaceWithTable;
  const sideWork = dirty.symbols || dirty.stats || inPlaceNow;
  // In a stream the symbol list (in the sidebar) and the statistics (in the header) change in separate frames: in
  // one frame the engine repaints the box around all the rectangles that changed, here nearly the whole window.
  const statsOnly = stream && statsFrameDue;
  const sideNow = sideWork &&
    (!stream || (!tableNow && (statsOnly || now - lastSideFrameAt >= SIDE_FRAME_INTERVAL_MS)));
  // A flash step waits for the table's next update when one is due soon, and is taken with it.
  const flashNow = flashStepsDue && (!stream || tableNow || !tableWork);
  if ((tableWork && !tableNow) || (sideWork && !sideNow) || (flashStepsDue && !flashNow)) {
    pendingFrame = requestAnimationFrame(_flushRenders);
  }
  if (!tableNow && !sideNow && !flashNow && !dirty.news && !dirty.patterns) return;

  const start = performance.now();
  const rendered = [];
  if (sideNow) {
    const listChanges = !statsOnly && (dirty.symbols || inPlaceNow);
    if (stream && !statsOnly) lastSideFrameAt = now;
    statsFrameDue = stream && listChanges && dirty.stats;
    if (dirty.symbols && !statsOnly) {
      dirty.symbols = false;
      updateSymbolCounts();
      renderSymbolList();
      rendered.push('symbols');
    }
    if (dirty.stats && !statsFrameDue) {
      dirty.stats = false;
      updateStats();
      updateFilterBanner();
      rendered.push('stats');
    }
    if (inPlaceNow && !statsOnly) {
      refreshAnnotatedBlocks();
      rendered.push('annotated alerts');
    }
    if (statsFrameDue) scheduleRender();
  }
  if (tableNow) {
    const shownRows = pendingInserts.length > 0 && !dirty.alerts ? rowsInView() : 0;
    if (pendingInserts.length > 0 || dirty.alerts) lastInsertFrameAt = now;
    if (dirty.alerts) lastInsertFrameAlerts = groupingEnabled ? pendingGroupedAlerts : 0;
    pendingGroupedAlerts = 0;
    if (annotations && !inPlace) dirty.alerts = true;
    if (dirty.alerts) {
      dirty.alerts = false;
      const t = performance.now();
      renderAlerts();
      const took = performance.now() - t;
      if (took > 50) {
        console.warn(`[DIAG] renderAlerts took ${Math.round(took)}ms (${alerts.length} alerts, ${domRowCount()} DOM rows)`);
      }
      rendered.push('alerts');
    } else if (pendingInserts.length > 0) {
      insertPendingAlerts(shownRows);
      rendered.push('new alerts');
      if (inPlaceWithTable) {
        refreshAnnotatedBlocks();
        rendered.push('annotated alerts');
      }
    }
  }
  if (flashNow) advanceFlashSteps();
  if (dirty.news) {
    dirty.news = false;
    renderNewsList(true);
    rendered.push('news');
  }
  if (dirty.patterns) {
    dirty.patterns = false;
    renderPatternList(true);
    rendered.push('patterns');
  }
  const total = performance.now() - start;
  if (total > 50) console.warn(`[DIAG] _flushRenders took ${Math.round(total)}ms [${rendered.join(', ')}]`);
}

function startDiagnostics() {
  diagWindowStart = performance.now();
  lastHeartbeat = diagWindowStart;
  setInterval(() => {
    const now = performance.now();
    const seconds = (now - diagWindowStart) / 1000;
    if (diagEventCount > 0) {
      console.log(
        `[DIAG] ${diagEventCount} events in ${seconds.toFixed(1)}s (${(diagEventCount / seconds).toFixed(1)}/s)` +
          ` | alerts: ${alerts.length} | DOM rows: ${domRowCount()}`,
      );
    }
    diagEventCount = 0;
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
function setConnectionStatus(status) {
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

function setPatternConnectionStatus(connected) {
  setSmallBadge('pattern-connection-status', connected);
}

function setNewsConnectionStatus(connected) {
  setSmallBadge('news-connection-status', connected);
}

// ---------------------------------------------------------------------------------------------------------
// Alert sounds.
function getAudioContext() {
  if (!audioContext || audioContext.state === 'closed') {
    const Ctor = window.AudioContext || window.webkitAudioContext;
    audioContext = new Ctor();
  }
  if (audioContext.state === 'suspended') {
    const resumed = audioContext.resume();
    if (resumed && typeof resumed.catch === 'function') resumed.catch(() => {});
  }
  return audioContext;
}

function playTone(context, sound) {
  const oscillator = context.createOscillator();
  const gain = context.createGain();
  oscillator.type = sound.type;
  oscillator.frequency.value = sound.frequency;
  oscillator.connect(gain);
  gain.connect(context.destination);
  const start = context.currentTime;
  const end = start + sound.duration;
  gain.gain.setValueAtTime(soundVolume, start);
  if (sound.envelope === 'hold') gain.gain.setValueAtTime(soundVolume, end - 0.02);
  gain.gain.exponentialRampToValueAtTime(0.001, end);
  oscillator.start(start);
  oscillator.stop(end);
}

function playAlertSound() {
  if (!audioEnabled) return;
  const sound = Object.hasOwn(soundDefinitions, soundType) ? soundDefinitions[soundType] : soundDefinitions.beep;
  let context;
  try {
    context = getAudioContext();
    playTone(context, sound);
  } catch (e) {
    console.error('Failed to play alert sound:', e);
    return;
  }
  for (let i = 1; i < sound.repeats; i++) {
    setTimeout(() => {
      try {
        playTone(context, sound);
      } catch (e) {
        console.error('Failed to play alert sound:', e);
      }
    }, i * (sound.duration * 1000 + 50));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Pause button text (the pause itself belongs to the window controls).
function updatePauseButton() {
  const btn = $('pause-btn');
  btn.textContent = isPaused ? `Resume (${pausedAlerts.length})` : 'Pause';
  btn.classList.toggle('paused', isPaused);
}

// ---------------------------------------------------------------------------------------------------------
// News and pattern data that the alert table depends on (news-context annotations, start-up history).
function addNewsArticle(article) {
  diagEventCount += 1;
  if (isNewsPaused) {
    pausedNewsArticles.unshift(article);
    updateNewsPauseLabel();
    return;
  }
  newsArticles.unshift(article);
  if (newsArticles.length > MAX_NEWS_ARTICLES) newsArticles.length = MAX_NEWS_ARTICLES;
  scheduleRender('news');
}

function updateNewsPauseLabel() {
  const label = $('pause-news-label');
  label.textContent =
    isNewsPaused && pausedNewsArticles.length > 0 ? `Pause (${pausedNewsArticles.length})` : 'Pause';
}

function addPatternAlert(pattern) {
  diagEventCount += 1;
  patternAlerts.unshift(pattern);
  if (patternAlerts.length > MAX_PATTERN_ALERTS) patternAlerts.length = MAX_PATTERN_ALERTS;
  scheduleRender('patterns');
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

function handleNewsContext(ctx) {
  diagEventCount += 1;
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
  newsContextCache.set(ctx.symbol, entry);
  let changed = false;
  for (const alert of alerts) {
    if (alert.symbol === ctx.symbol) {
      annotateAlert(alert, entry);
      changed = true;
    }
  }
  if (changed) {
    summarySerial += 1;
    annotatedSymbols.set(ctx.symbol, summarySerial);
    scheduleRender();
  }
  const known = new Set([...newsArticles, ...pausedNewsArticles].map((a) => a.article_id));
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

function applyCachedNewsContext(alert) {
  const entry = newsContextCache.get(alert.symbol);
  if (entry && Date.now() - entry.received_at <= NEWS_CONTEXT_MAX_AGE_MS) annotateAlert(alert, entry);
}

// ---------------------------------------------------------------------------------------------------------
// Hooks of the panes, dossier, chart, context menu and layout; their behaviour lands with those parts.
function renderNewsList(_isNew) {}
function renderPatternList(_isNew) {}
function fetchSymbolNews() {}
function openSymbolDossier(_symbol, _alertTimestamp, _alertPrice) {}
function showContextMenu(_x, _y, _symbol, _alertTimestamp, _alertPrice) {}
function startChartPreview(_row) {}
function leaveChartPreview(_row, _related) {}
function setupResizeHandles() {}

// ---------------------------------------------------------------------------------------------------------
// Start-up tip.
function showStartupTip() {
  const tip = $('startup-tip');
  tip.classList.remove('hidden', 'hiding');
  clearTimeout(startupTipTimer);
  startupTipTimer = setTimeout(dismissStartupTip, 8000);
}

function dismissStartupTip() {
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

// ---------------------------------------------------------------------------------------------------------
// Settings applied at start-up.
function applySettings(s) {
  console.log('Loaded settings:', s.websocket_url, s.api_url);
  audioEnabled = s.audio_alerts !== false;
  for (const def of FILTER_DEFS) filters[def.flag] = s[def.key] !== false;
  filters.max_float = isNum(s.max_float_filter) && s.max_float_filter > 0 ? s.max_float_filter : 0;
  syncFilterInputs();
  colorSchemes.float = nonEmptyText(s.float_color_scheme) ? s.float_color_scheme : 'green-cyan-red';
  colorSchemes.volume = nonEmptyText(s.volume_color_scheme) ? s.volume_color_scheme : 'orange-magenta';
  soundType = nonEmptyText(s.alert_sound) ? s.alert_sound : 'beep';
  soundVolume = (isNum(s.sound_volume) ? s.sound_volume : 30) / 100;
  filterNewsBySymbol = s.filter_news_by_symbol !== false;
  filterPatternsBySymbol = s.filter_patterns_by_symbol !== false;
  $('filter-news-by-symbol').checked = filterNewsBySymbol;
  $('filter-patterns-by-symbol').checked = filterPatternsBySymbol;
  renderAlerts();
}

function alertKey(a) {
  return `${a.symbol}-${a.timestamp}-${a.alert_type_code}`;
}

function newsKey(a) {
  return isPresent(a.article_id) && a.article_id !== '' ? String(a.article_id) : `${a.symbol}-${a.headline}`;
}

function mergeHistoricalAlerts(rows) {
  const known = new Set(alerts.map(alertKey));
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
    alerts = added.concat(alerts);
    updateSymbolCounts();
    updateStats();
    renderSymbolList();
    renderAlerts();
  }
}

function mergeHistoricalNews(rows) {
  const known = new Set(newsArticles.map(newsKey));
  const added = [];
  for (const row of rows) {
    if (!row || typeof row !== 'object') continue;
    const key = newsKey(row);
    if (known.has(key)) continue;
    known.add(key);
    added.push(row);
  }
  console.log(`Loaded ${rows.length} historical news from API (${added.length} new after dedup)`);
  newsArticles = added.concat(newsArticles);
  renderNewsList(false);
}

// ---------------------------------------------------------------------------------------------------------
// Handlers of the header, sidebar and table.
function attachHandlers() {
  $('clear-btn').addEventListener('click', clearAlerts);
  $('group-alerts').addEventListener('change', (e) => {
    groupingEnabled = e.target.checked;
    renderAlerts();
  });
  document.querySelectorAll('.alert-table th.sortable').forEach((th) => {
    th.addEventListener('click', () => handleSortClick(th.dataset.sort));
  });

  const body = tableBody();
  const container = body.closest('.table-container');
  new ResizeObserver((entries) => {
    tableViewHeight = entries[entries.length - 1].contentRect.height;
    fillLazyRowsInView();
  }).observe(container);
  container.addEventListener(
    'scroll',
    (e) => {
      tableScrollTop = e.currentTarget.scrollTop;
      fillLazyRowsInView();
    },
    { passive: true },
  );
  body.addEventListener('click', (e) => {
    const icon = e.target.closest('.group-expand-icon');
    if (icon) {
      const key = icon.dataset.groupKey;
      if (expandedGroups.has(key)) expandedGroups.delete(key);
      else expandedGroups.add(key);
      renderAlerts();
      return;
    }
    const row = e.target.closest('tr[data-symbol]');
    if (row) openSymbolDossier(row.dataset.symbol, row.dataset.alertTimestamp, parseFloat(row.dataset.alertPrice));
  });
  body.addEventListener('contextmenu', (e) => {
    const row = e.target.closest('tr[data-symbol]');
    if (!row) return;
    e.preventDefault();
    showContextMenu(e.clientX, e.clientY, row.dataset.symbol, row.dataset.alertTimestamp, parseFloat(row.dataset.alertPrice));
  });
  body.addEventListener('mouseover', (e) => {
    const row = e.target.closest('tr[data-symbol]');
    if (!row) return;
    setPairHover(row, true);
    startChartPreview(row);
  });
  body.addEventListener('mouseout', (e) => {
    const row = e.target.closest('tr[data-symbol]');
    if (!row) return;
    if (!(e.relatedTarget instanceof Node && row.contains(e.relatedTarget))) setPairHover(row, false);
    leaveChartPreview(row, e.relatedTarget);
  });

  for (const def of FILTER_DEFS) {
    $(def.id).addEventListener('change', (e) => {
      filters[def.flag] = e.target.checked;
      renderAlerts();
      saveFilterSettings();
    });
  }
  document.querySelectorAll('input[name="float-filter"]').forEach((radio) => {
    radio.addEventListener('change', (e) => {
      if (!e.target.checked) return;
      filters.max_float = Number(e.target.value) || 0;
      bannerDismissed = false;
      renderAlerts();
      saveFilterSettings();
    });
  });
  $('filters-all-btn').addEventListener('click', selectAllFilters);
  $('filters-clear-btn').addEventListener('click', clearAllFilters);
  $('filter-banner-clear').addEventListener('click', () => {
    filters.max_float = 0;
    bannerDismissed = false;
    checkFloatRadio(0);
    renderAlerts();
    saveFilterSettings();
  });
  $('filter-banner-dismiss').addEventListener('click', () => {
    bannerDismissed = true;
    $('active-filter-banner').classList.add('hidden');
  });
  $('filter-news-by-symbol').addEventListener('change', (e) => {
    filterNewsBySymbol = e.target.checked;
    renderNewsList(false);
    saveFilterSettings();
  });
  $('filter-patterns-by-symbol').addEventListener('change', (e) => {
    filterPatternsBySymbol = e.target.checked;
    renderPatternList(false);
    saveFilterSettings();
  });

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
    symbolSearchQuery = e.target.value;
    renderSymbolList();
  });
  $('clear-symbols-btn').addEventListener('click', clearSymbolSelection);

  document.querySelectorAll('.time-btn').forEach((btn) => {
    btn.addEventListener('click', () => {
      document.querySelectorAll('.time-btn').forEach((b) => b.classList.toggle('active', b === btn));
      timeRangeMinutes = Number(btn.dataset.range) || 0;
      renderAlerts();
    });
  });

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

// A page that starts with an empty table meets its first stream of alerts cold: the row builders run for the
// first time and the rows' styles, fonts and images are resolved for the first time, which made the first table
// update of a burst cost two to three times a later one. When the table is still empty once start-up is done,
// two sample blocks (a headline row and a news row) are built once when the page is idle, laid out out of sight
// and thrown away. A table that starts with cached alerts has done all this already.
const WARM_UP_ALERTS = [
  {
    timestamp: '2025-01-02T14:30:00Z', symbol: 'WARM', alert_type: 'hod_break', alert_type_code: 'H',
    alert_type_display: 'HOD Break', price: 12.34, move_amount: 0.56, move_percent: 4.75, volume: 150000,
    volume_display: '150K', volume_ratio: 2.5, tier: 'A', tier_display: 'A', details: 'New high of day $12.34',
    country: 'US', float_display: '8.2M', float_shares: 8200000, company_name: 'Warm Up Inc.',
    sector: 'Technology', industry: 'Software', data_source: 'sip', session_volume_display: '1.2M',
    has_breaking_news: true, news_headline: 'Warm Up Inc. announces results', breaking_news_keywords: ['FDA'],
    vwap_distance_pct: 1.5,
  },
  {
    timestamp: '2025-01-02T14:30:01Z', symbol: 'COLD', alert_type: 'lod_break', alert_type_code: 'L',
    alert_type_display: 'LOD Break', price: 3.21, move_amount: -0.12, move_percent: -3.6, volume: 90000,
    volume_display: '90K', volume_ratio: 0.8, tier: 'C', tier_display: 'C', details: 'New low of day $3.21',
    country: 'CA', float_display: '52.0M', float_shares: 52000000, company_name: 'Cold Start Ltd.',
    has_breaking_news: false,
  },
];

function warmUpTable() {
  const body = tableBody();
  if (alerts.length > 0 || body.querySelector('.alert-row-1')) return;
  const table = body.parentElement;
  const ghost = table.cloneNode(false);
  ghost.setAttribute('aria-hidden', 'true');
  ghost.style.cssText = 'position: absolute; left: -10000px; top: 0; visibility: hidden; pointer-events: none;';
  const ghostBody = document.createElement('tbody');
  for (const sample of WARM_UP_ALERTS) ghostBody.append(createAlertRows(sample, true), createLazyRows(sample));
  ghost.append(ghostBody);
  table.parentElement.append(ghost);
  void ghost.offsetHeight;
  ghost.remove();
}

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
    alerts = Array.isArray(list) ? list.filter((a) => a && typeof a === 'object') : [];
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
    currentSettings = settings;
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
