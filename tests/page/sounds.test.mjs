import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, openPage, pausedClock, defaultResponses, emit, DEFAULT_SETTINGS } from './harness.mjs';

const fx = pageFixture();

// Replaces the Web Audio constructor with a recorder of contexts, oscillators and gain automation.
function audioSpy() {
  const log = { contexts: 0, tones: [] };
  window.__audio = log;
  class FakeParam {
    constructor(events) { this.events = events; this.value = 0; }
    setValueAtTime(v, t) { this.events.push(['set', v, t]); }
    exponentialRampToValueAtTime(v, t) { this.events.push(['exp', v, t]); }
  }
  class FakeContext {
    constructor() { log.contexts += 1; this.state = 'running'; this.destination = {}; }
    get currentTime() { return 10; }
    resume() { return Promise.resolve(); }
    createGain() { const events = []; return { gain: new FakeParam(events), events, connect() {} }; }
    createOscillator() {
      const tone = { type: null, frequency: null, start: null, stop: null, gainEvents: null, at: Date.now() };
      log.tones.push(tone);
      const frequency = { set value(v) { tone.frequency = v; }, get value() { return tone.frequency; } };
      return {
        set type(v) { tone.type = v; },
        frequency,
        connect(node) { tone.gainEvents = node.events; },
        start(t) { tone.start = t; },
        stop(t) { tone.stop = t; },
      };
    }
  }
  window.AudioContext = FakeContext;
}

const round = (x) => Math.round(x * 1000) / 1000;

test('each sound plays its tone on one shared audio context', async () => {
  const cases = [
    ['beep', 880, 'sine', 0.15, 'hold'],
    ['chime', 1200, 'sine', 0.3, 'decay'],
    ['ding', 1000, 'triangle', 0.1, 'hold'],
    ['blip', 600, 'square', 0.08, 'hold'],
    ['alert', 440, 'sawtooth', 0.2, 'hold'],
    ['no-such-sound', 880, 'sine', 0.15, 'hold'],
  ];
  for (const [sound, frequency, type, duration, envelope] of cases) {
    const start = new Date('2025-03-04T15:00:00Z');
    const { page } = await openPage(fx.browser, fx.server, {
      responses: defaultResponses({ get_settings: { ...DEFAULT_SETTINGS, alert_sound: sound, sound_volume: 50 } }),
      beforeGoto: async (p) => {
        await p.addInitScript(audioSpy);
        await pausedClock(start)(p);
      },
    });
    // Three events in the same instant: three overlapping tones, one context.
    await page.evaluate(() => { for (let i = 0; i < 3; i++) window.__emit('audio-alert', null); });
    await page.clock.runFor(1000);
    const log = await page.evaluate(() => window.__audio);
    const repeats = sound === 'alert' ? 2 : 1;
    assert.equal(log.contexts, 1, sound);
    assert.equal(log.tones.length, 3 * repeats, sound);
    for (const tone of log.tones) {
      assert.deepEqual([tone.frequency, tone.type, tone.start, round(tone.stop)], [frequency, type, 10, round(10 + duration)], sound);
      const events = tone.gainEvents.map(([k, v, t]) => [k, v, round(t)]);
      const expected = envelope === 'decay'
        ? [['set', 0.5, 10], ['exp', 0.001, round(10 + duration)]]
        : [['set', 0.5, 10], ['set', 0.5, round(10 + duration - 0.02)], ['exp', 0.001, round(10 + duration)]];
      assert.deepEqual(events, expected, sound);
    }
    if (repeats === 2) {
      const offsets = log.tones.map((t) => t.at - log.tones[0].at).sort((a, b) => a - b);
      assert.deepEqual(offsets, [0, 0, 0, 250, 250, 250]);
    }
    await page.close();
  }
});

test('no sound while audio alerts are off; the default sound before settings arrive', async () => {
  const off = await openPage(fx.browser, fx.server, {
    responses: defaultResponses({ get_settings: { ...DEFAULT_SETTINGS, audio_alerts: false, alert_sound: 'chime' } }),
    beforeGoto: (p) => p.addInitScript(audioSpy),
  });
  await emit(off.page, 'audio-alert', null);
  assert.deepEqual(await off.page.evaluate(() => window.__audio), { contexts: 0, tones: [] });
  await off.page.close();

  const none = await openPage(fx.browser, fx.server, { failures: ['get_settings'], beforeGoto: (p) => p.addInitScript(audioSpy) });
  await emit(none.page, 'audio-alert', null);
  const log = await none.page.evaluate(() => window.__audio);
  assert.deepEqual([log.contexts, log.tones[0].frequency, log.tones[0].type, log.tones[0].gainEvents[0][1]], [1, 880, 'sine', 0.3]);
  await none.page.close();
});
