// Alert table: the rows of an alert block, sorting, grouping, rendering, new alerts, lazy rows, the flash.

import { invoke } from './bridge.js';
import { state } from './state.js';
import {
  $,
  countryToFlag,
  el,
  fixed,
  formatAlertType,
  formatBarTime,
  formatReverseSplitDate,
  formatTime,
  getFloatClass,
  getHeadlineClass,
  getSplitClass,
  getVolumeRatioClass,
  isNum,
  joinWithSpaces,
  NEWS_BADGE_CLASSES,
  nonEmptyText,
  parseTime,
  sentimentOf,
  signed,
  tierLetter,
} from './format.js';
import { registerRender, registerTableView, scheduleRender } from './scheduler.js';
import { passesFilter, updateFilterBanner } from './filters.js';
import { renderSymbolList, updateStats } from './symbols.js';
import { updatePauseButton } from './status.js';
import { applyCachedNewsContext, renderNewsList } from './news.js';
import { renderPatternList } from './patterns.js';
import { openSymbolDossier } from './dossier.js';
import { leaveChartPreview, startChartPreview } from './chart.js';
import { showContextMenu } from './controls.js';

const MAX_RENDERED_ALERTS = 200;
const MAX_TABLE_ROWS = MAX_RENDERED_ALERTS * 3;
const DEFAULT_MAX_ALERTS = 1000;
const TIER_ORDER = { A: 1, B: 2, C: 3 };

// Table rows queued in state.pendingInserts.
let pendingInsertRows = 0;
// Rows that flash ({ rows, start, step }), oldest first, and the timer that asks for the frame of their next step.
let flashBatches = [];
let flashTimer = null;

// The number of breaking-news summaries (state.summarySerial) when each block's first row was built.
const blockBuiltAt = new WeakMap();
// The alert each block's first row was built from.
const blockAlerts = new WeakMap();

export function tableBody() {
  return $('alert-tbody');
}

export function domRowCount() {
  return tableBody().rows.length;
}

export function maxAlerts() {
  const m = state.currentSettings && state.currentSettings.max_alerts;
  return isNum(m) && m > 0 ? m : DEFAULT_MAX_ALERTS;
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
  blockBuiltAt.set(row1, state.summarySerial);
  const timeCell = row1.firstChild;
  timeCell.textContent = formatTime(alert.timestamp);
  const typeCell = timeCell.nextSibling;
  if (group) {
    const expanded = state.expandedGroups.has(group.key);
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

export function createAlertRows(alert, isNew) {
  return buildAlertBlock(alert, isNew, null);
}

function createGroupedAlertRows(alert, count, allAlerts, isNew) {
  const key = groupKeyOf(alert);
  const frag = buildAlertBlock(alert, isNew, count > 1 ? { key, count } : null);
  if (count > 1 && state.expandedGroups.has(key)) {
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
  if (!SORT_KEYS.has(state.sortColumn)) return list.slice();
  const sign = state.sortDirection === 'asc' ? 1 : -1;
  const keyed = list.map((alert) => ({ alert, value: sortValue(alert, state.sortColumn) }));
  keyed.sort((x, y) => {
    const c =
      typeof x.value === 'string' ? collator.compare(x.value, String(y.value)) : x.value - y.value;
    return c === 0 ? 0 : sign * c;
  });
  return keyed.map((k) => k.alert);
}

function handleSortClick(column) {
  if (state.sortColumn === column) {
    state.sortDirection = state.sortDirection === 'asc' ? 'desc' : 'asc';
  } else {
    state.sortColumn = column;
    state.sortDirection = 'desc';
  }
  updateSortIndicators();
  renderAlerts();
}

export function updateSortIndicators() {
  document.querySelectorAll('.alert-table th.sortable').forEach((th) => {
    const sorted = th.dataset.sort === state.sortColumn;
    th.classList.toggle('sorted', sorted);
    th.classList.toggle('desc', sorted && state.sortDirection === 'desc');
    const icon = th.querySelector('.sort-icon');
    if (icon) icon.textContent = sorted ? (state.sortDirection === 'asc' ? '▲' : '▼') : '▼';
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

export function toggleGrouping() {
  const box = $('group-alerts');
  box.checked = !box.checked;
  state.groupingEnabled = box.checked;
  renderAlerts();
}

// ---------------------------------------------------------------------------------------------------------
// Table rendering and new alerts.

// The alerts the table shows, in its order: those that pass the filters, sorted by the sort column.
export function shownAlerts() {
  return sortAlerts(state.alerts.filter(passesFilter));
}

export function renderAlerts() {
  state.pendingInserts = [];
  pendingInsertRows = 0;
  state.annotatedSymbols.clear();
  const body = tableBody();
  const visible = shownAlerts();
  const frag = document.createDocumentFragment();
  if (visible.length === 0) {
    frag.append(createEmptyStateRow());
  } else if (state.groupingEnabled) {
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
  body.classList.toggle('grouped-view', state.groupingEnabled);
  body.replaceChildren(frag);
  reserveLazySpace(body);
  updateFilterBanner();
}

export function addAlert(alert) {
  state.diagEventCount += 1;
  applyCachedNewsContext(alert);
  if (state.isPaused) {
    state.pausedAlerts.unshift(alert);
    updatePauseButton();
    return;
  }
  state.alerts.unshift(alert);
  const max = maxAlerts();
  if (state.alerts.length > max) state.alerts.length = max;
  scheduleRender('symbols', 'stats');
  if (state.groupingEnabled) {
    state.pendingGroupedAlerts += 1;
    scheduleRender('alerts');
    return;
  }
  if (!passesFilter(alert)) return;
  const rows = blockRowCount(alert);
  state.pendingInserts.push({ alert, rows });
  pendingInsertRows += rows;
  // A queued alert with a full table of newer rows queued after it would be cut off as soon as it was inserted.
  while (pendingInsertRows - state.pendingInserts[0].rows >= MAX_TABLE_ROWS) pendingInsertRows -= state.pendingInserts.shift().rows;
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
  for (let i = state.pendingInserts.length - 1; i >= 0; i--) {
    const { alert, rows: n } = state.pendingInserts[i];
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
  state.lastInsertFrameAlerts = state.pendingInserts.length;
  state.pendingInserts = [];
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
export function rowsInView() {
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
export function createLazyRows(alert) {
  const tier = tierLetter(alert).toLowerCase();
  const count = blockRowCount(alert);
  const frag = document.createDocumentFragment();
  const row1 = document.createElement('tr');
  row1.className = `tier-${tier} alert-row-1 lazy`;
  setRowData(row1, alert);
  blockAlerts.set(row1, alert);
  blockBuiltAt.set(row1, state.summarySerial);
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
export function canRefreshInPlace() {
  return !state.groupingEnabled && state.sortColumn === 'time' && state.sortDirection === 'desc' && state.timeRangeMinutes === 0;
}

function refreshAnnotatedBlocks() {
  const body = tableBody();
  // Blocks that cannot be in view are rebuilt as lazy blocks.
  const inView = new Set(Array.prototype.slice.call(body.rows, 0, rowsInView()));
  for (const [symbol, at] of state.annotatedSymbols) {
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
  state.annotatedSymbols.clear();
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
    state.flashStepsDue = true;
    scheduleRender();
  }, Math.max(0, due - performance.now()));
}

// Moves every flashing batch on to the step its age calls for.
function advanceFlashSteps() {
  state.flashStepsDue = false;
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

export async function clearAlerts() {
  try {
    await invoke('clear_alerts');
  } catch (e) {
    console.error('Failed to clear alerts:', e);
    return;
  }
  state.alerts = [];
  state.pausedAlerts = [];
  state.symbolCounts = new Map();
  state.selectedSymbols = new Set();
  state.lastClickedSymbol = null;
  state.symbolSearchQuery = '';
  $('symbol-search-input').value = '';
  state.isPaused = false;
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

export function warmUpTable() {
  const body = tableBody();
  if (state.alerts.length > 0 || body.querySelector('.alert-row-1')) return;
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

// Handlers of the header buttons of the table, its sort headers, its scrolling and its rows.
export function attachTableHandlers() {
  $('clear-btn').addEventListener('click', clearAlerts);
  $('group-alerts').addEventListener('change', (e) => {
    state.groupingEnabled = e.target.checked;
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
      if (state.expandedGroups.has(key)) state.expandedGroups.delete(key);
      else state.expandedGroups.add(key);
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
}

// The table's sections of the render scheduler.
function renderAlertsTimed() {
  const t = performance.now();
  renderAlerts();
  const took = performance.now() - t;
  if (took > 50) {
    console.warn(`[DIAG] renderAlerts took ${Math.round(took)}ms (${state.alerts.length} alerts, ${domRowCount()} DOM rows)`);
  }
}
registerRender('alerts', renderAlertsTimed);
registerRender('new alerts', insertPendingAlerts);
registerRender('annotated alerts', refreshAnnotatedBlocks);
registerRender('flash', advanceFlashSteps);
registerTableView({ rowsInView, canRefreshInPlace });
