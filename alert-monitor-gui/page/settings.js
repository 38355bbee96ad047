// Settings dialog: reads the settings record each time it opens and writes it back on Save.
// The API key only ever travels between the record, the masked key field and update_settings; it is never
// written to the console.
import { invoke } from './bridge.js';
import { state } from './state.js';
import { $ } from './format.js';
import { playAlertSound } from './sounds.js';
import { renderAlerts } from './table.js';
import { FILTER_DEFS } from './filters.js';

const DEFAULT_STARTUP_ALERTS = 50;
const DEFAULT_STARTUP_NEWS = 20;

const modal = () => $('settings-modal');

export function isSettingsOpen() {
  return !modal().classList.contains('hidden');
}

export async function openSettings() {
  maskKey();
  modal().classList.remove('hidden');
  try {
    const settings = await invoke('get_settings');
    if (!settings || typeof settings !== 'object') throw new Error('settings record is not an object');
    state.currentSettings = settings;
    populateSettingsForm(settings);
  } catch (e) {
    console.error('Failed to get settings:', e);
    $('api-url').value = '';
    $('protocol').value = 'ws';
    $('quic-url').value = '';
    $('min-tier').value = 'C';
    $('max-alerts').value = '1000';
    $('audio-alerts').checked = true;
  }
}

export function closeSettings() {
  modal().classList.add('hidden');
}

export function toggleSettings() {
  if (isSettingsOpen()) closeSettings();
  else openSettings();
}

const text = (v) => (typeof v === 'string' ? v : '');
const textOr = (v, fallback) => (typeof v === 'string' && v !== '' ? v : fallback);
const numberOr = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

// A choice keeps its value only when the list offers it; otherwise the fallback is shown (a select given an
// unknown value shows nothing and would save an empty text).
function setChoice(id, value, fallback) {
  const select = $(id);
  select.value = String(value ?? '');
  if (select.selectedIndex < 0) select.value = fallback;
}

function setVolume(percent) {
  $('sound-volume').value = String(percent);
  $('volume-display').textContent = `${$('sound-volume').value}%`;
}

export function populateSettingsForm(settings) {
  const s = settings || {};
  $('api-url').value = text(s.api_url);
  setChoice('protocol', textOr(s.protocol, 'ws'), 'ws');
  $('quic-url').value = text(s.quic_url);
  $('api-key').value = text(s.api_key);
  setChoice('min-tier', s.min_tier, 'C');
  $('max-alerts').value = typeof s.max_alerts === 'number' ? String(s.max_alerts) : '';
  $('startup-alerts-limit').value = String(numberOr(s.startup_alerts_limit, DEFAULT_STARTUP_ALERTS));
  $('startup-news-limit').value = String(numberOr(s.startup_news_limit, DEFAULT_STARTUP_NEWS));
  $('audio-alerts').checked = s.audio_alerts !== false;
  $('desktop-notifications').checked = s.desktop_notifications !== false;
  setChoice('alert-sound', textOr(s.alert_sound, 'beep'), 'beep');
  setVolume(numberOr(s.sound_volume, 30));
  setChoice('float-color-scheme', textOr(s.float_color_scheme, 'green-cyan-red'), 'green-cyan-red');
  setChoice('volume-color-scheme', textOr(s.volume_color_scheme, 'orange-magenta'), 'orange-magenta');
}

// A number field's entry as a whole number, or null when it holds none. (The entry is read as a number, not
// by its leading digits: "1e3" is a valid entry of a number field and means 1000.)
function wholeNumber(id) {
  const raw = $(id).value.trim();
  if (raw === '') return null;
  const n = Math.trunc(Number(raw));
  return Number.isFinite(n) ? n : null;
}

function trimmedOrNull(id) {
  const v = $(id).value.trim();
  return v === '' ? null : v;
}

// The fourteen filter keys in the record's order (types, then tiers), from the page's current filter state.
const FILTER_KEY_ORDER = [
  'show_hod_break',
  'show_lod_break',
  'show_volume_accel',
  'show_top_reversal',
  'show_bottom_reversal',
  'show_squeeze',
  'show_micro_squeeze',
  'show_open_momentum',
  'show_fade_entry',
  'show_hod_reversal',
  'show_lod_bounce',
  'show_tier_a',
  'show_tier_b',
  'show_tier_c',
];

function filterFlags() {
  const flagOf = new Map(FILTER_DEFS.map((def) => [def.key, def.flag]));
  return Object.fromEntries(FILTER_KEY_ORDER.map((key) => [key, state.filters[flagOf.get(key)]]));
}

// The record sent on Save, keys in the order the back end's file uses for them.
export function buildSettingsRecord() {
  const startupAlerts = wholeNumber('startup-alerts-limit');
  const startupNews = wholeNumber('startup-news-limit');
  const record = {
    api_url: trimmedOrNull('api-url'),
    api_key: trimmedOrNull('api-key'),
    protocol: $('protocol').value,
    quic_url: $('quic-url').value.trim(),
    min_tier: $('min-tier').value,
    max_alerts: wholeNumber('max-alerts'),
    audio_alerts: $('audio-alerts').checked,
    ...filterFlags(),
    float_color_scheme: $('float-color-scheme').value,
    volume_color_scheme: $('volume-color-scheme').value,
    alert_sound: $('alert-sound').value,
    sound_volume: wholeNumber('sound-volume') ?? 0,
    filter_news_by_symbol: state.filterNewsBySymbol,
    filter_patterns_by_symbol: state.filterPatternsBySymbol,
    max_float_filter: state.filters.max_float,
    startup_alerts_limit: startupAlerts ? startupAlerts : DEFAULT_STARTUP_ALERTS,
    startup_news_limit: startupNews ? startupNews : DEFAULT_STARTUP_NEWS,
  };
  if (state.currentSettings) {
    record.bottom_panes_height = state.currentSettings.bottom_panes_height;
    record.pattern_pane_ratio = state.currentSettings.pattern_pane_ratio;
  }
  record.desktop_notifications = $('desktop-notifications').checked;
  return record;
}

export async function saveSettings(event) {
  event.preventDefault();
  const record = buildSettingsRecord();
  try {
    await invoke('update_settings', { settings: record });
  } catch (e) {
    console.error('Failed to save settings:', e);
    window.alert(`Failed to save settings: ${e}`);
    return;
  }
  state.currentSettings = record;
  state.audioEnabled = record.audio_alerts;
  const schemesChanged =
    state.colorSchemes.float !== record.float_color_scheme || state.colorSchemes.volume !== record.volume_color_scheme;
  state.colorSchemes.float = record.float_color_scheme;
  state.colorSchemes.volume = record.volume_color_scheme;
  if (schemesChanged) renderAlerts();
  state.soundType = record.alert_sound;
  state.soundVolume = record.sound_volume / 100;
  closeSettings();
}

function showKey(shown) {
  $('api-key').type = shown ? 'text' : 'password';
  $('apikey-toggle').title = shown ? 'Hide key' : 'Show key';
}

function toggleKeyVisibility() {
  showKey($('api-key').type === 'password');
}

// A key the user revealed is masked again at the next opening, so that it is never on screen unasked.
function maskKey() {
  if ($('api-key').type !== 'password') showKey(false);
}

export function setupSettings() {
  $('settings-btn').addEventListener('click', () => openSettings());
  $('settings-close').addEventListener('click', closeSettings);
  $('settings-cancel').addEventListener('click', closeSettings);
  modal().querySelector('.modal-backdrop').addEventListener('click', closeSettings);
  $('settings-form').addEventListener('submit', saveSettings);
  $('apikey-toggle').addEventListener('click', toggleKeyVisibility);
  $('sound-volume').addEventListener('input', (e) => {
    $('volume-display').textContent = `${e.target.value}%`;
    state.soundVolume = Number(e.target.value) / 100;
  });
  $('test-sound-btn').addEventListener('click', () => playAlertSound());
}
