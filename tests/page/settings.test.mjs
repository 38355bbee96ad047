import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pageFixture, openPage, defaultResponses, makeAlert, calls, DEFAULT_SETTINGS,
} from './harness.mjs';

const fx = pageFixture();

const KEY = 'sk-test-5e3cret';
const SETTINGS = {
  ...DEFAULT_SETTINGS,
  api_key: KEY,
  api_url: 'http://127.0.0.1:9',
  bottom_panes_height: 250,
  pattern_pane_ratio: 0.4,
  show_lod_break: false,
  show_tier_c: false,
  max_float_filter: 20000000,
  filter_patterns_by_symbol: false,
};
const RECORD_KEYS = [
  'api_url', 'api_key', 'protocol', 'quic_url', 'min_tier', 'max_alerts', 'audio_alerts',
  'show_hod_break', 'show_lod_break', 'show_volume_accel', 'show_top_reversal', 'show_bottom_reversal',
  'show_squeeze', 'show_micro_squeeze', 'show_open_momentum', 'show_fade_entry', 'show_hod_reversal',
  'show_lod_bounce', 'show_tier_a', 'show_tier_b', 'show_tier_c',
  'float_color_scheme', 'volume_color_scheme', 'alert_sound', 'sound_volume',
  'filter_news_by_symbol', 'filter_patterns_by_symbol', 'max_float_filter',
  'startup_alerts_limit', 'startup_news_limit', 'bottom_panes_height', 'pattern_pane_ratio',
  'desktop_notifications',
];

// Replaces Web Audio with a recorder of the tones' frequencies and starting gains.
function audioSpy() {
  window.__tones = [];
  class FakeContext {
    constructor() { this.state = 'running'; this.destination = {}; }
    get currentTime() { return 1; }
    resume() { return Promise.resolve(); }
    createGain() {
      const node = { gain: { setValueAtTime(v) { node.level ??= v; }, exponentialRampToValueAtTime() {} }, connect() {} };
      return node;
    }
    createOscillator() {
      const tone = {};
      window.__tones.push(tone);
      return {
        set type(v) { tone.type = v; },
        frequency: { set value(v) { tone.frequency = v; } },
        connect(node) { tone.gain = node; },
        start() {},
        stop() {},
      };
    }
  }
  window.AudioContext = FakeContext;
}
const tones = (page) => page.evaluate(() => window.__tones.map((t) => [t.frequency, t.gain.level]));

async function open(options = {}) {
  const opened = await openPage(fx.browser, fx.server, {
    responses: defaultResponses({ get_settings: SETTINGS, ...options.responses }),
    failures: options.failures,
    beforeGoto: (p) => p.addInitScript(audioSpy),
  });
  opened.dialogs = [];
  opened.page.on('dialog', (d) => {
    opened.dialogs.push(d.message());
    d.accept();
  });
  return opened;
}

async function openDialog(page) {
  const before = (await calls(page, 'get_settings')).length;
  await page.click('#settings-btn');
  await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.name === 'get_settings').length > n, before);
  await page.waitForFunction(() => document.getElementById('sound-volume').value !== '');
}

const shown = (page) => page.$eval('#settings-modal', (m) => !m.classList.contains('hidden'));
const lastSaved = async (page) => (await calls(page, 'update_settings')).at(-1)?.args.settings;

async function saveAndWait(page) {
  const before = (await calls(page, 'update_settings')).length;
  await page.click('#settings-form button[type="submit"]');
  await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.name === 'update_settings').length > n, before);
  return lastSaved(page);
}

test('the form is filled from the record, missing keys from their defaults, and the key stays masked', async () => {
  const cases = [
    [SETTINGS, {
      'api-url': 'http://127.0.0.1:9', protocol: 'ws', 'quic-url': 'quic://127.0.0.1:4433', 'api-key': KEY,
      'min-tier': 'C', 'max-alerts': '1000', 'startup-alerts-limit': '50', 'startup-news-limit': '20',
      'alert-sound': 'beep', 'sound-volume': '30', 'float-color-scheme': 'green-cyan-red',
      'volume-color-scheme': 'orange-magenta',
    }, '30%', true, true],
    [{ min_tier: 'A', max_alerts: 500, audio_alerts: false, api_url: null, api_key: null, protocol: 'quic',
       quic_url: '', startup_alerts_limit: 0, alert_sound: 'chime', sound_volume: 75,
       float_color_scheme: 'green-yellow-red', volume_color_scheme: 'yellow-red', desktop_notifications: false }, {
      'api-url': '', protocol: 'quic', 'quic-url': '', 'api-key': '', 'min-tier': 'A', 'max-alerts': '500',
      'startup-alerts-limit': '0', 'startup-news-limit': '20', 'alert-sound': 'chime', 'sound-volume': '75',
      'float-color-scheme': 'green-yellow-red', 'volume-color-scheme': 'yellow-red',
    }, '75%', false, false],
    // Empty texts count as missing; a value the lists do not offer shows the default.
    [{ min_tier: 'B', max_alerts: 2000, audio_alerts: true, protocol: '', alert_sound: 'gong', float_color_scheme: '' }, {
      'api-url': '', protocol: 'ws', 'quic-url': '', 'api-key': '', 'min-tier': 'B', 'max-alerts': '2000',
      'startup-alerts-limit': '50', 'startup-news-limit': '20', 'alert-sound': 'beep', 'sound-volume': '30',
      'float-color-scheme': 'green-cyan-red', 'volume-color-scheme': 'orange-magenta',
    }, '30%', true, true],
  ];
  const { page, consoleLines } = await open();
  for (const [record, fields, volumeText, audio, desktop] of cases) {
    await page.evaluate((r) => { window.__fake.responses.get_settings = r; }, record);
    await openDialog(page);
    const got = await page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).value])), Object.keys(fields));
    assert.deepEqual(got, fields);
    assert.equal(await page.textContent('#volume-display'), volumeText);
    assert.equal(await page.isChecked('#audio-alerts'), audio);
    assert.equal(await page.isChecked('#desktop-notifications'), desktop);
    assert.equal(await page.getAttribute('#api-key', 'type'), 'password');
    await page.click('#settings-cancel');
  }
  assert.ok(!consoleLines.some((l) => l.includes(KEY)), 'the key reached the console');
  await page.close();
});

test('Save sends the record in its key order, with each field saved by its rule', async () => {
  // [field, entry, settings key, value saved]
  const cases = [
    ['api-url', '  http://10.0.0.5:8080  ', 'api_url', 'http://10.0.0.5:8080'],
    ['api-url', '   ', 'api_url', null],
    ['api-key', '   ', 'api_key', null],
    ['api-key', ' k&y#1 ', 'api_key', 'k&y#1'],
    ['quic-url', '', 'quic_url', ''],
    ['quic-url', ' quic://h.example:4433 ', 'quic_url', 'quic://h.example:4433'],
    ['max-alerts', '2500', 'max_alerts', 2500],
    ['max-alerts', '1e3', 'max_alerts', 1000],
    ['max-alerts', '', 'max_alerts', null],
    ['startup-alerts-limit', '0', 'startup_alerts_limit', 50],
    ['startup-alerts-limit', '', 'startup_alerts_limit', 50],
    ['startup-alerts-limit', '30', 'startup_alerts_limit', 30],
    ['startup-news-limit', '0', 'startup_news_limit', 20],
    ['startup-news-limit', '', 'startup_news_limit', 20],
    ['startup-news-limit', '30', 'startup_news_limit', 30],
  ];
  const { page } = await open();
  for (const [field, entry, key, saved] of cases) {
    await openDialog(page);
    await page.fill(`#${field}`, entry);
    const record = await saveAndWait(page);
    assert.deepEqual(record[key], saved, `${field} ${JSON.stringify(entry)}`);
    await page.waitForFunction(() => document.getElementById('settings-modal').classList.contains('hidden'));
  }

  await openDialog(page);
  await page.selectOption('#protocol', 'quic');
  await page.selectOption('#min-tier', 'A');
  await page.uncheck('#audio-alerts');
  await page.uncheck('#desktop-notifications');
  await page.selectOption('#alert-sound', 'ding');
  await page.fill('#sound-volume', '64');
  const record = await saveAndWait(page);
  assert.deepEqual(Object.keys(record), RECORD_KEYS);
  assert.deepEqual(record, {
    api_url: 'http://127.0.0.1:9', api_key: KEY, protocol: 'quic', quic_url: 'quic://127.0.0.1:4433',
    min_tier: 'A', max_alerts: 1000, audio_alerts: false,
    show_hod_break: true, show_lod_break: false, show_volume_accel: true, show_top_reversal: true,
    show_bottom_reversal: true, show_squeeze: true, show_micro_squeeze: true, show_open_momentum: true,
    show_fade_entry: true, show_hod_reversal: true, show_lod_bounce: true,
    show_tier_a: true, show_tier_b: true, show_tier_c: false,
    float_color_scheme: 'green-cyan-red', volume_color_scheme: 'orange-magenta', alert_sound: 'ding', sound_volume: 64,
    filter_news_by_symbol: true, filter_patterns_by_symbol: false, max_float_filter: 20000000,
    startup_alerts_limit: 50, startup_news_limit: 20, bottom_panes_height: 250, pattern_pane_ratio: 0.4,
    desktop_notifications: false,
  });
  await page.close();
});

test('entries outside a number field\'s range or steps cannot be submitted', async () => {
  const { page } = await open();
  await openDialog(page);
  for (const [field, entry] of [['max-alerts', '150'], ['max-alerts', '5100'], ['max-alerts', '0'],
    ['startup-alerts-limit', '205'], ['startup-news-limit', '15'], ['startup-news-limit', '-10']]) {
    await page.fill(`#${field}`, entry);
    await page.click('#settings-form button[type="submit"]');
    assert.equal(await page.$eval(`#${field}`, (f) => f.validity.valid), false, `${field} ${entry}`);
    await page.fill(`#${field}`, field === 'max-alerts' ? '1000' : '50');
  }
  assert.equal((await calls(page, 'update_settings')).length, 0);
  assert.ok(await shown(page));
  await page.close();
});

test('a saved colour scheme re-renders the table at once; a saved sound applies without re-rendering', async () => {
  const alerts = [makeAlert({ symbol: 'LOWF', float_shares: 5000000, float_display: '5M', volume_ratio: 6 })];
  const { page } = await open({ responses: { get_alerts: alerts } });
  const floatCell = () => page.$eval('#alert-tbody tr.alert-row-1 td.float', (td) => td.className);
  assert.equal(await floatCell(), 'float float-low-gcr');
  await page.evaluate(() => { window.__row = document.querySelector('#alert-tbody tr.alert-row-1'); });

  await openDialog(page);
  await page.selectOption('#alert-sound', 'chime');
  await saveAndWait(page);
  assert.equal(await page.evaluate(() => window.__row.isConnected), true, 'a sound change re-rendered the table');
  await page.evaluate(() => window.__emit('audio-alert', null));
  assert.deepEqual((await tones(page)).at(-1), [1200, 0.3]);

  await openDialog(page);
  await page.selectOption('#float-color-scheme', 'green-yellow-red');
  await page.selectOption('#volume-color-scheme', 'yellow-red');
  await saveAndWait(page);
  await page.waitForFunction(() => document.getElementById('settings-modal').classList.contains('hidden'));
  assert.equal(await floatCell(), 'float float-low-gyr');
  assert.equal(await page.$eval('#alert-tbody .volume-ratio', (s) => s.className), 'volume-ratio ratio-high-yr');
  await page.close();
});

test('the volume slider acts at once and Test Sound plays the saved sound, only while audio is on', async () => {
  const { page } = await open({ responses: { get_settings: { ...SETTINGS, alert_sound: 'blip', audio_alerts: true } } });
  await openDialog(page);
  await page.selectOption('#alert-sound', 'chime'); // takes effect on Save only
  await page.fill('#sound-volume', '80');
  assert.equal(await page.textContent('#volume-display'), '80%');
  await page.click('#test-sound-btn');
  assert.deepEqual(await tones(page), [[600, 0.8]]);
  // Cancel keeps the new volume for alerts.
  await page.click('#settings-cancel');
  await page.evaluate(() => window.__emit('audio-alert', null));
  assert.deepEqual((await tones(page)).at(-1), [600, 0.8]);

  await openDialog(page);
  await page.uncheck('#audio-alerts');
  await page.click('#test-sound-btn'); // audio is still on as last saved
  assert.equal((await tones(page)).length, 3);
  await saveAndWait(page);
  await openDialog(page);
  await page.click('#test-sound-btn');
  await page.evaluate(() => window.__emit('audio-alert', null));
  assert.equal((await tones(page)).length, 3);
  await page.close();
});

test('the reveal button shows and hides the key, and the key is masked again at the next opening', async () => {
  const { page } = await open();
  await openDialog(page);
  assert.equal(await page.getAttribute('#apikey-toggle', 'title'), 'Show/hide key');
  for (const [type, title] of [['text', 'Hide key'], ['password', 'Show key'], ['text', 'Hide key']]) {
    await page.click('#apikey-toggle');
    assert.deepEqual([await page.getAttribute('#api-key', 'type'), await page.getAttribute('#apikey-toggle', 'title')], [type, title]);
  }
  assert.equal(await page.inputValue('#api-key'), KEY);
  // A revealed key is masked again at the next opening.
  await page.click('#settings-close');
  await openDialog(page);
  assert.deepEqual([await page.getAttribute('#api-key', 'type'), await page.getAttribute('#apikey-toggle', 'title')], ['password', 'Show key']);
  assert.equal((await calls(page, 'update_settings')).length, 0);
  await page.close();
});

test('a refused save shows the message box and changes nothing; the dialog keeps the entries', async () => {
  const alerts = [makeAlert({ symbol: 'LOWF', float_shares: 5000000, float_display: '5M' })];
  const opened = await open({ responses: { get_alerts: alerts }, failures: ['update_settings'] });
  const { page, consoleLines, dialogs } = opened;
  await openDialog(page);
  await page.selectOption('#float-color-scheme', 'green-yellow-red');
  await page.fill('#api-key', 'new-secret-key');
  await page.selectOption('#alert-sound', 'alert');
  await saveAndWait(page);
  await page.waitForFunction(() => true);
  assert.deepEqual(dialogs, ['Failed to save settings: update_settings refused by test']);
  assert.ok(consoleLines.some((l) => l.startsWith('Failed to save settings:')));
  assert.ok(await shown(page));
  assert.equal(await page.inputValue('#api-key'), 'new-secret-key');
  assert.equal(await page.$eval('#alert-tbody td.float', (td) => td.className), 'float float-low-gcr');
  await page.evaluate(() => window.__emit('audio-alert', null));
  assert.deepEqual((await tones(page)).at(-1), [880, 0.3]);
  assert.ok(!consoleLines.some((l) => l.includes('new-secret-key') || l.includes(KEY)), 'a key reached the console');
  await page.close();
});

test('with get_settings failing the dialog opens with fixed connection values and can still save', async () => {
  const { page, consoleLines } = await open();
  await openDialog(page);
  await page.fill('#api-url', 'http://typed.example');
  await page.selectOption('#protocol', 'quic');
  await page.selectOption('#min-tier', 'A');
  await page.selectOption('#alert-sound', 'ding');
  await page.click('#settings-cancel');
  await page.evaluate(() => window.__fake.failures.add('get_settings'));
  await page.click('#settings-btn');
  await page.waitForFunction(() => document.getElementById('min-tier').value === 'C');
  assert.deepEqual(
    await page.evaluate(() => ['api-url', 'protocol', 'quic-url', 'min-tier', 'max-alerts', 'alert-sound']
      .map((id) => document.getElementById(id).value)),
    ['', 'ws', '', 'C', '1000', 'ding'],
  );
  assert.equal(await page.isChecked('#audio-alerts'), true);
  assert.ok(consoleLines.some((l) => l.startsWith('Failed to get settings:')));
  const record = await saveAndWait(page);
  assert.deepEqual([record.api_url, record.protocol, record.alert_sound], [null, 'ws', 'ding']);
  await page.close();
});

test('the dialog closes by ×, Cancel, the backdrop and Escape without saving, and reloads at each opening', async () => {
  const { page } = await open();
  for (const close of [
    () => page.click('#settings-close'),
    () => page.click('#settings-cancel'),
    () => page.mouse.click(5, 5),
    () => page.keyboard.press('Escape'),
  ]) {
    await openDialog(page);
    await page.fill('#api-url', 'http://unsaved.example');
    await page.locator('#settings-modal h2').click(); // the focus leaves the field
    await close();
    assert.equal(await shown(page), false);
  }
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('api-url').value === 'http://127.0.0.1:9');
  assert.ok(await shown(page));
  assert.equal((await calls(page, 'get_settings')).length, 6);
  assert.equal((await calls(page, 'update_settings')).length, 0);
  await page.close();
});
