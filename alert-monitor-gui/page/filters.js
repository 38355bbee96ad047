// Alert filters: the type and tier checkboxes, the float filter and its banner, the time range.

import { invoke } from './bridge.js';
import { state } from './state.js';
import { $, ALERT_TYPES, isNum, parseTime, tierLetter } from './format.js';
import { renderAlerts } from './table.js';

// The fourteen filter checkboxes: input id, flag in `filters`, settings key.
export const FILTER_DEFS = [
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

// Filters.
export function passesFilter(alert) {
  if (state.mutedSymbols.has(alert.symbol)) return false;
  if (Object.hasOwn(ALERT_TYPES, alert.alert_type) && !state.filters[alert.alert_type]) return false;
  const tier = tierLetter(alert);
  if (Object.hasOwn(TIER_FLAGS, tier) && !state.filters[TIER_FLAGS[tier]]) return false;
  if (state.filters.max_float > 0 && isNum(alert.float_shares) && alert.float_shares !== 0 && alert.float_shares > state.filters.max_float) {
    return false;
  }
  if (state.selectedSymbols.size > 0 && !state.selectedSymbols.has(alert.symbol)) return false;
  if (state.timeRangeMinutes > 0) {
    const ms = parseTime(alert.timestamp);
    if (!Number.isNaN(ms) && Date.now() - ms > state.timeRangeMinutes * 60000) return false;
  }
  return true;
}

export function syncFilterInputs() {
  for (const def of FILTER_DEFS) $(def.id).checked = state.filters[def.flag];
  checkFloatRadio(state.filters.max_float);
}

function checkFloatRadio(value) {
  const radios = [...document.querySelectorAll('input[name="float-filter"]')];
  const match = radios.find((r) => Number(r.value) === value);
  (match || $('filter-float-off')).checked = true;
}

function setAllFilterFlags(on) {
  for (const def of FILTER_DEFS) state.filters[def.flag] = on;
  state.filters.max_float = 0;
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

export async function saveFilterSettings() {
  if (!state.currentSettings) return;
  const settings = { ...state.currentSettings };
  for (const def of FILTER_DEFS) settings[def.key] = state.filters[def.flag];
  settings.float_color_scheme = state.colorSchemes.float;
  settings.volume_color_scheme = state.colorSchemes.volume;
  settings.filter_news_by_symbol = state.filterNewsBySymbol;
  settings.filter_patterns_by_symbol = state.filterPatternsBySymbol;
  settings.max_float_filter = state.filters.max_float;
  try {
    await invoke('update_settings', { settings });
    state.currentSettings = settings;
  } catch (e) {
    console.error('Failed to save filter settings:', e);
  }
}

export function updateFilterBanner() {
  const banner = $('active-filter-banner');
  if (state.filters.max_float > 0 && !state.bannerDismissed) {
    const hidden = state.alerts.filter((a) => isNum(a.float_shares) && a.float_shares > state.filters.max_float).length;
    const millions = state.filters.max_float / 1000000;
    $('filter-banner-text').textContent =
      `Float ≤${millions}M — ${hidden} alert${hidden === 1 ? '' : 's'} hidden`;
    banner.classList.remove('hidden');
  } else {
    banner.classList.add('hidden');
  }
}

// Handlers of the filter checkboxes, the float filter and its banner.
export function attachFilterHandlers() {

  for (const def of FILTER_DEFS) {
    $(def.id).addEventListener('change', (e) => {
      state.filters[def.flag] = e.target.checked;
      renderAlerts();
      saveFilterSettings();
    });
  }
  document.querySelectorAll('input[name="float-filter"]').forEach((radio) => {
    radio.addEventListener('change', (e) => {
      if (!e.target.checked) return;
      state.filters.max_float = Number(e.target.value) || 0;
      state.bannerDismissed = false;
      renderAlerts();
      saveFilterSettings();
    });
  });
  $('filters-all-btn').addEventListener('click', selectAllFilters);
  $('filters-clear-btn').addEventListener('click', clearAllFilters);
  $('filter-banner-clear').addEventListener('click', () => {
    state.filters.max_float = 0;
    state.bannerDismissed = false;
    checkFloatRadio(0);
    renderAlerts();
    saveFilterSettings();
  });
  $('filter-banner-dismiss').addEventListener('click', () => {
    state.bannerDismissed = true;
    $('active-filter-banner').classList.add('hidden');
  });
}

// Handlers of the time range buttons.
export function attachTimeRangeHandlers() {

  document.querySelectorAll('.time-btn').forEach((btn) => {
    btn.addEventListener('click', () => {
      document.querySelectorAll('.time-btn').forEach((b) => b.classList.toggle('active', b === btn));
      state.timeRangeMinutes = Number(btn.dataset.range) || 0;
      renderAlerts();
    });
  });
}
