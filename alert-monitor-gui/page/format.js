// Small DOM and number helpers, time formats, the alert vocabulary's labels and the colour classes.
// (Also used by the news pane and the dossier.)

import { state } from './state.js';

export const ALERT_TYPES = {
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


export const COUNTRY_ALPHA3 = {
  USA: 'US', GBR: 'GB', CAN: 'CA', CHN: 'CN', JPN: 'JP', DEU: 'DE', FRA: 'FR', AUS: 'AU', IND: 'IN',
  BRA: 'BR', KOR: 'KR', MEX: 'MX', ITA: 'IT', ESP: 'ES', NLD: 'NL', CHE: 'CH', SWE: 'SE', NOR: 'NO',
  DNK: 'DK', FIN: 'FI', IRL: 'IE', ISR: 'IL', SGP: 'SG', HKG: 'HK', TWN: 'TW', NZL: 'NZ', ZAF: 'ZA',
  RUS: 'RU', POL: 'PL', BEL: 'BE', AUT: 'AT', PRT: 'PT', GRC: 'GR', CZE: 'CZ', HUN: 'HU', TUR: 'TR',
  THA: 'TH', MYS: 'MY', IDN: 'ID', PHL: 'PH', VNM: 'VN', ARE: 'AE', SAU: 'SA', ARG: 'AR', CHL: 'CL',
  COL: 'CO', PER: 'PE', LUX: 'LU', BMU: 'BM', CYM: 'KY',
};

export const NEWS_BADGE_CLASSES = {
  FDA: 'news-badge-fda',
  Crypto: 'news-badge-crypto',
  AI: 'news-badge-ai',
  'Prediction Market': 'news-badge-pred',
};

// Small DOM and number helpers.
export const $ = (id) => document.getElementById(id);

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

export const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
export const isPresent = (v) => v !== undefined && v !== null;
export const nonEmptyText = (v) => typeof v === 'string' && v.length > 0;
export const fixed = (v, digits) => (isNum(v) ? v.toFixed(digits) : '-');
export const signed = (v, digits) => (isNum(v) ? (v >= 0 ? '+' : '') + v.toFixed(digits) : '-');


export function parseTime(ts) {
  if (ts === undefined || ts === null || ts === '') return NaN;
  return new Date(ts).getTime();
}

// ---------------------------------------------------------------------------------------------------------
// Formatting helpers (also used by the news pane and the dossier).
export const timeFormat = new Intl.DateTimeFormat('en-US', {
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
});
export const pad2 = (n) => String(n).padStart(2, '0');

export function formatTime(ts) {
  const ms = parseTime(ts);
  if (Number.isNaN(ms)) return '-';
  return timeFormat.format(ms);
}

export function formatBarTime(ts) {
  if (!isPresent(ts) || ts === '') return '-';
  return formatTime(ts);
}

export function formatDateTime(ts) {
  const ms = parseTime(ts);
  if (Number.isNaN(ms)) return '';
  const d = new Date(ms);
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
  );
}

export function formatReverseSplitDate(ts) {
  const ms = parseTime(ts);
  if (Number.isNaN(ms)) return '-';
  const d = new Date(ms);
  return `${pad2(d.getMonth() + 1)}/${pad2(d.getDate())}`;
}

export function formatAlertType(type) {
  const def = Object.hasOwn(ALERT_TYPES, type) ? ALERT_TYPES[type] : null;
  return def ? { label: def.label, cls: def.cls } : { label: String(type ?? ''), cls: '' };
}

export function escapeHtml(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// One loaded image per region code; rows get clones, which share its decoded picture.
const flagImages = new Map();

export function countryToFlag(code) {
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
export function getVolumeRatioClass(ratio) {
  const suffix = state.colorSchemes.volume === 'orange-magenta' ? '-om' : '-yr';
  if (isNum(ratio) && ratio >= 5.0) return `ratio-high${suffix}`;
  if (isNum(ratio) && ratio >= 2.0) return `ratio-medium${suffix}`;
  return 'ratio-normal';
}

export function getFloatClass(floatShares) {
  if (!isNum(floatShares) || floatShares === 0) return 'float-normal';
  const suffix = state.colorSchemes.float === 'green-cyan-red' ? '-gcr' : '-gyr';
  if (floatShares < 1000000) return `float-tiny${suffix}`;
  if (floatShares < 10000000) return `float-low${suffix}`;
  if (floatShares > 50000000) return `float-high${suffix}`;
  return 'float-normal';
}

export function getSplitClass(date) {
  const ms = parseTime(date);
  if (Number.isNaN(ms)) return 'split-old';
  const days = (Date.now() - ms) / 86400000;
  if (days <= 30) return 'split-recent';
  if (days <= 90) return 'split-medium';
  return 'split-old';
}

export function sentimentOf(alert) {
  return isNum(alert.news_sentiment) ? alert.news_sentiment : 0;
}

export function getHeadlineClass(sentiment) {
  if (sentiment >= 0.7) return 'news-headline-positive';
  if (sentiment <= -0.7) return 'news-headline-negative';
  return 'news-headline-neutral';
}

export function tierLetter(alert) {
  return String(alert.tier_display ?? '').toUpperCase();
}

// ---------------------------------------------------------------------------------------------------------
// Cells of an alert block.
export function joinWithSpaces(parent, pieces) {
  pieces.forEach((piece, i) => {
    if (i > 0) parent.append(' ');
    parent.append(piece);
  });
  return parent;
}

