// Alert sounds.

import { state } from './state.js';

const soundDefinitions = {
  beep: { frequency: 880, duration: 0.15, type: 'sine', envelope: 'hold', repeats: 1 },
  chime: { frequency: 1200, duration: 0.3, type: 'sine', envelope: 'decay', repeats: 1 },
  ding: { frequency: 1000, duration: 0.1, type: 'triangle', envelope: 'hold', repeats: 1 },
  blip: { frequency: 600, duration: 0.08, type: 'square', envelope: 'hold', repeats: 1 },
  alert: { frequency: 440, duration: 0.2, type: 'sawtooth', envelope: 'hold', repeats: 2 },
};

let audioContext = null;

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
  gain.gain.setValueAtTime(state.soundVolume, start);
  if (sound.envelope === 'hold') gain.gain.setValueAtTime(state.soundVolume, end - 0.02);
  gain.gain.exponentialRampToValueAtTime(0.001, end);
  oscillator.start(start);
  oscillator.stop(end);
}

export function playAlertSound() {
  if (!state.audioEnabled) return;
  const sound = Object.hasOwn(soundDefinitions, state.soundType) ? soundDefinitions[state.soundType] : soundDefinitions.beep;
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
