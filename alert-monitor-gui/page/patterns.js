// Pattern pane.

import { state } from './state.js';
import { $ } from './format.js';
import { registerRender, scheduleRender } from './scheduler.js';
import { saveFilterSettings } from './filters.js';

const MAX_PATTERN_ALERTS = 100;

export function addPatternAlert(pattern) {
  state.diagEventCount += 1;
  state.patternAlerts.unshift(pattern);
  if (state.patternAlerts.length > MAX_PATTERN_ALERTS) state.patternAlerts.length = MAX_PATTERN_ALERTS;
  scheduleRender('patterns');
}

export function renderPatternList(_isNew) {}

// Handlers of the pattern pane.
export function attachPatternHandlers() {
  $('filter-patterns-by-symbol').addEventListener('change', (e) => {
    state.filterPatternsBySymbol = e.target.checked;
    renderPatternList(false);
    saveFilterSettings();
  });
}

registerRender('patterns', renderPatternList);
