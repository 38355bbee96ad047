// Export of the alert log: the alerts the table shows (after its filters, in its order) go to the back end as
// rows of text under the table's column headers, and the back end writes them to a CSV file the user chooses.
import { invoke } from './bridge.js';
import { $, formatAlertType, isNum, pad2, parseTime, tierLetter } from './format.js';
import { shownAlerts } from './table.js';

const FEEDBACK_MS = 1500;

// A time as local ISO 8601 with the offset, e.g. 2025-03-04T09:31:05.123-05:00 (milliseconds only when not 0).
export function localIsoTime(ts) {
  const ms = parseTime(ts);
  if (Number.isNaN(ms)) return '';
  const d = new Date(ms);
  const fraction = d.getMilliseconds() === 0 ? '' : `.${String(d.getMilliseconds()).padStart(3, '0')}`;
  const offset = -d.getTimezoneOffset();
  const sign = offset < 0 ? '-' : '+';
  const abs = Math.abs(offset);
  return (
    `${String(d.getFullYear()).padStart(4, '0')}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}${fraction}` +
    `${sign}${pad2(Math.floor(abs / 60))}:${pad2(abs % 60)}`
  );
}

const number = (v) => (isNum(v) ? String(v) : '');
const text = (v) => (v === undefined || v === null ? '' : String(v));

// The value of each sortable column of the table, by its sort key: numbers unformatted, times in local ISO form.
const COLUMN_VALUES = {
  time: (a) => localIsoTime(a.timestamp),
  type: (a) => formatAlertType(a.alert_type).label,
  symbol: (a) => text(a.symbol),
  price: (a) => number(a.price),
  volume: (a) => number(a.volume),
  float: (a) => number(a.float_shares),
  split: (a) => localIsoTime(a.reverse_split_date),
  tier: (a) => tierLetter(a),
};

// The table's visible column headers (their text without the sort icon) with the value of each.
function exportColumns() {
  const columns = [];
  for (const th of document.querySelectorAll('.alert-table thead th')) {
    if (getComputedStyle(th).display === 'none') continue;
    const value = COLUMN_VALUES[th.dataset.sort];
    if (!value) continue;
    const label = [...th.childNodes]
      .filter((n) => !(n instanceof Element && n.classList.contains('sort-icon')))
      .map((n) => n.textContent)
      .join('')
      .trim();
    columns.push({ label, value });
  }
  return columns;
}

// { columns: header texts, rows: one array of texts per alert shown, in table order }.
export function buildExportRows() {
  const columns = exportColumns();
  return {
    columns: columns.map((c) => c.label),
    rows: shownAlerts().map((alert) => columns.map((c) => c.value(alert))),
  };
}

let exporting = false;
let feedbackTimer = null;

function showFeedback(label) {
  const btn = $('export-btn');
  clearTimeout(feedbackTimer);
  btn.textContent = label;
  feedbackTimer = setTimeout(() => {
    btn.textContent = 'Export';
    feedbackTimer = null;
  }, FEEDBACK_MS);
}

// Asks the back end to export the rows shown; a failure is shown in a message box. One export at a time.
export async function exportAlerts() {
  if (exporting) return;
  exporting = true;
  try {
    const result = await invoke('export_alerts', buildExportRows());
    if (result && result.saved) {
      console.log(`Exported ${result.rows} alerts to ${result.path}`);
      showFeedback('Exported!');
    }
  } catch (e) {
    console.error('Failed to export alerts:', e);
    showFeedback('Failed!');
    window.alert(`Failed to export alerts: ${e}`);
  } finally {
    exporting = false;
  }
}
