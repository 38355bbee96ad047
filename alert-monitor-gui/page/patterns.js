// Pattern pane: the chart-pattern alerts of the pattern stream, newest first, one line each.
// A click on a line opens the symbol's dossier, a right-click the context menu.

import { state } from './state.js';
import { $, el, fixed, formatTime, isNum, nonEmptyText } from './format.js';
import { registerRender, scheduleRender } from './scheduler.js';
import { saveFilterSettings } from './filters.js';
import { openSymbolDossier } from './dossier.js';
import { showContextMenu } from './controls.js';

const MAX_PATTERN_ALERTS = 100;
const PATTERN_FLASH_MS = 1000;

// Whether pattern alerts arrived since the list was last drawn (only then its first line flashes).
let newArrivals = false;

export function addPatternAlert(pattern) {
  state.diagEventCount += 1;
  state.patternAlerts.unshift(pattern);
  if (state.patternAlerts.length > MAX_PATTERN_ALERTS) state.patternAlerts.length = MAX_PATTERN_ALERTS;
  newArrivals = true;
  scheduleRender('patterns');
}

const DIRECTIONS = {
  long: { mark: '▲', cls: 'long' },
  short: { mark: '▼', cls: 'short' },
};

export function getPatternDirectionInfo(direction) {
  const key = String(direction ?? '').toLowerCase();
  return Object.hasOwn(DIRECTIONS, key) ? DIRECTIONS[key] : { mark: '●', cls: 'neutral' };
}

// Tier classes carry the pane's prefix: the table's rows use `tier-a` to `tier-c` for their own colours.
const TIER_CLASSES = { a: 'pattern-tier-a', b: 'pattern-tier-b', fade: 'pattern-tier-fade' };

export function getPatternTierClass(tier) {
  const key = String(tier ?? '').toLowerCase();
  return Object.hasOwn(TIER_CLASSES, key) ? TIER_CLASSES[key] : 'pattern-tier-c';
}

function tierText(tier) {
  return nonEmptyText(tier) ? Array.from(tier)[0].toUpperCase() : 'C';
}

function createPatternLine(pattern) {
  const line = el('div', 'pattern-item');
  const symbol = String(pattern.symbol ?? '');
  line.dataset.symbol = symbol;
  const direction = getPatternDirectionInfo(pattern.direction);
  const type = nonEmptyText(pattern.pattern_type) ? pattern.pattern_type.replaceAll('_', ' ') : 'unknown';
  const typeSpan = el('span', 'pattern-type', type);
  typeSpan.title = type;
  line.append(
    el('span', 'pattern-symbol', symbol),
    el('span', `pattern-direction ${direction.cls}`, direction.mark),
    typeSpan,
    el('span', 'pattern-price', `@$${isNum(pattern.entry_price) ? fixed(pattern.entry_price, 2) : '0.00'}`),
    el('span', `pattern-tier ${getPatternTierClass(pattern.tier)}`, tierText(pattern.tier)),
    el('span', 'pattern-time', formatTime(pattern.timestamp)),
  );
  return line;
}

export function renderPatternList(isNew) {
  const list = $('pattern-list');
  const narrow = state.filterPatternsBySymbol && state.selectedSymbols.size > 0;
  const frag = document.createDocumentFragment();
  for (const pattern of state.patternAlerts) {
    if (!pattern || typeof pattern !== 'object') continue;
    if (narrow && !state.selectedSymbols.has(pattern.symbol)) continue;
    frag.append(createPatternLine(pattern));
  }
  list.replaceChildren(frag);
  const first = list.firstElementChild;
  if (isNew && newArrivals && first) {
    first.classList.add('new-row');
    setTimeout(() => first.classList.remove('new-row'), PATTERN_FLASH_MS);
  }
  newArrivals = false;
}

// Handlers of the pattern pane.
export function attachPatternHandlers() {
  $('filter-patterns-by-symbol').addEventListener('change', (e) => {
    state.filterPatternsBySymbol = e.target.checked;
    renderPatternList(false);
    saveFilterSettings();
  });
  const list = $('pattern-list');
  list.addEventListener('click', (e) => {
    const line = e.target.closest('.pattern-item');
    if (line) openSymbolDossier(line.dataset.symbol, null, null);
  });
  list.addEventListener('contextmenu', (e) => {
    const line = e.target.closest('.pattern-item');
    if (!line) return;
    e.preventDefault();
    showContextMenu(e.clientX, e.clientY, line.dataset.symbol, null, null);
  });
}

registerRender('patterns', renderPatternList);
