// Candle charts: the dossier's chart (candles, volume, three timeframes, the alert's marker and price line, a
// refresh every 5 s) and the small one-minute preview beside an alert row under a resting pointer. Both are
// drawn by the packed Lightweight Charts library (the global LightweightCharts), loaded when the first chart is
// about to be drawn: parsing and running its 160 KB at the page's start cost the first answer ~25 ms.
import { invoke } from './bridge.js';
import { $, el, isNum } from './format.js';

const UP_COLOR = '#26a69a';
const DOWN_COLOR = '#ef5350';
const MARKER_COLOR = '#ff9800';
const DOSSIER_LIMIT = 1000;
const REFRESH_MS = 5000;
const PREVIEW_DELAY_MS = 500;
const PREVIEW_WIDTH = 300;
const PREVIEW_HEIGHT = 180;
const PREVIEW_CHART_HEIGHT = 155;
const PREVIEW_GAP = 8;
const PREVIEW_RAISE = 40;

export let chartInstance = null;
export let chartCandleSeries = null;
export let chartVolumeSeries = null;
export let chartTimeframe = '5s';
export let chartRefreshInterval = null;
export let chartAlertTimestamp = null;
export let chartAlertPrice = null;
export let chartAlertLine = null;
export let chartPreviewInstance = null;
export let chartPreviewHoverTimer = null;

// The symbol of the open dossier (null while it is closed), asked for by the refresh, the timeframe buttons
// and the preview; the dossier registers it.
let openDossierSymbol = () => null;
// Serial number of the dossier chart's current first load; every first load and every teardown takes a new
// one, so an answer that arrives for an older load (another symbol, timeframe or opening) is dropped.
let chartLoadSerial = 0;
// Serial number of the load whose refresh is under way (0 for none): a refresh still running when the next tick
// comes is not sent again. It is tied to its load, so that a refresh whose answer is dropped because a new first
// load came meanwhile (a timeframe click) does not hold back the refreshes of the new chart.
let chartRefreshSerial = 0;
let chartResizeObserver = null;
// The row the preview is waiting for or showing, and the serial number of that wait (an answer that arrives
// after the pointer has moved on is dropped).
let previewRow = null;
let previewSerial = 0;

export function setDossierSymbolSource(source) {
  openDossierSymbol = source;
}

// The alert to mark (time text and price), handed over by the dossier when it opens; none for either when
// it was not opened from an alert row.
export function setChartAlert(timestamp, price) {
  chartAlertTimestamp = timestamp ?? null;
  chartAlertPrice = isNum(price) ? price : null;
}

// The chart's axis shows its times as UTC; to read local time, every time is moved by the local zone's offset.
// One offset serves for all bars of an answer, the one in force at its newest bar: an offset taken bar by bar
// would repeat an hour of times when summer time ends, and the library draws nothing of a series whose times
// do not ascend.
export function zoneOffsetSeconds(ms) {
  return -new Date(ms).getTimezoneOffset() * 60;
}

// Seconds on the chart's axis for an instant in milliseconds, with the offset of zoneOffsetSeconds.
export function chartTime(ms, offsetSeconds) {
  return Math.floor(ms / 1000) + offsetSeconds;
}

const barTime = (b) => (b && typeof b === 'object' && (typeof b.ts === 'string' || typeof b.ts === 'number') ? new Date(b.ts).getTime() : NaN);

// The bars of a fetch_candles answer (newest first), oldest first with shifted times, and the offset used.
// Bars with an unreadable time or price are left out, and so is a bar whose time does not come after the one
// before it (the answer of a server that repeats or misorders bars still draws).
export function toChartBars(answer) {
  const bars = [];
  const list = Array.isArray(answer) ? answer : [];
  let offset = 0;
  for (const b of list) {
    const ms = barTime(b);
    if (Number.isFinite(ms)) {
      offset = zoneOffsetSeconds(ms);
      break;
    }
  }
  let last = -Infinity;
  for (let i = list.length - 1; i >= 0; i -= 1) {
    const b = list[i];
    const ms = barTime(b);
    if (!Number.isFinite(ms) || ![b.open, b.high, b.low, b.close].every(isNum)) continue;
    const time = chartTime(ms, offset);
    if (time <= last) continue;
    last = time;
    bars.push({ time, open: b.open, high: b.high, low: b.low, close: b.close, volume: isNum(b.volume) ? b.volume : 0 });
  }
  return { bars, offset };
}

// Index of the bar whose time is nearest to `time` (bars oldest first); the earliest wins a tie.
export function nearestBarIndex(bars, time) {
  let best = -1;
  let bestDistance = Infinity;
  for (let i = 0; i < bars.length; i += 1) {
    const d = Math.abs(bars[i].time - time);
    if (d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

// The library formats its axis with the page's language; a language tag that Intl refuses (the web view
// reports "C" under the POSIX locale) would make every drawing of a chart fail, so such a tag gives en-US.
function chartLocalization() {
  try {
    return { locale: Intl.getCanonicalLocales(navigator.language)[0] || 'en-US' };
  } catch {
    return { locale: 'en-US' };
  }
}

function seriesColors() {
  return {
    upColor: UP_COLOR,
    downColor: DOWN_COLOR,
    borderUpColor: UP_COLOR,
    borderDownColor: DOWN_COLOR,
    wickUpColor: UP_COLOR,
    wickDownColor: DOWN_COLOR,
  };
}

function stopRefresh() {
  if (chartRefreshInterval !== null) clearInterval(chartRefreshInterval);
  chartRefreshInterval = null;
}

function removeDossierChart() {
  stopRefresh();
  if (chartResizeObserver) chartResizeObserver.disconnect();
  chartResizeObserver = null;
  if (chartInstance) chartInstance.remove();
  chartInstance = null;
  chartCandleSeries = null;
  chartVolumeSeries = null;
  chartAlertLine = null;
}

// The chart library, loaded once; a failed load is tried again at the next chart.
let chartLibrary = null;
export function loadChartLibrary() {
  chartLibrary ||= new Promise((resolve, reject) => {
    if (window.LightweightCharts) {
      resolve(window.LightweightCharts);
      return;
    }
    const script = document.createElement('script');
    script.src = 'lightweight-charts.js';
    script.onload = () => {
      if (window.LightweightCharts) resolve(window.LightweightCharts);
      else reject(new Error('the chart library did not define LightweightCharts'));
    };
    script.onerror = () => reject(new Error('the chart library could not be loaded'));
    document.head.append(script);
  }).catch((e) => {
    chartLibrary = null;
    throw e;
  });
  return chartLibrary;
}

// Call only once loadChartLibrary() has resolved.
export function createChart() {
  removeDossierChart();
  const { createChart: libCreateChart, ColorType, CrosshairMode } = window.LightweightCharts;
  const container = $('dossier-chart');
  // Created at the container's size (so that fitting the bars fits them to it); it follows the container's
  // later size changes through an observer of its own (with the library's autoSize option the chart stayed
  // unsized and blank in WebKitGTK 2.50).
  chartInstance = libCreateChart(container, {
    width: container.clientWidth,
    height: container.clientHeight,
    localization: chartLocalization(),
    layout: { background: { type: ColorType.Solid, color: '#131722' }, textColor: '#9B9EA3' },
    grid: { vertLines: { color: '#1E222D' }, horzLines: { color: '#1E222D' } },
    crosshair: { mode: CrosshairMode.Normal },
    rightPriceScale: { borderColor: '#2B2B43' },
    timeScale: {
      borderColor: '#2B2B43',
      timeVisible: chartTimeframe !== 'D',
      secondsVisible: chartTimeframe === '5s',
    },
  });
  chartCandleSeries = chartInstance.addCandlestickSeries(seriesColors());
  chartVolumeSeries = chartInstance.addHistogramSeries({
    color: UP_COLOR,
    priceFormat: { type: 'volume' },
    priceScaleId: '',
    // The volume's last value and its line would sit on the price axis among the prices.
    lastValueVisible: false,
    priceLineVisible: false,
  });
  chartInstance.priceScale('').applyOptions({ scaleMargins: { top: 0.8, bottom: 0 } });
  chartResizeObserver = new ResizeObserver((entries) => {
    const { width, height } = entries[entries.length - 1].contentRect;
    if (chartInstance && width > 0 && height > 0) chartInstance.resize(Math.floor(width), Math.floor(height));
  });
  chartResizeObserver.observe(container);
}

export function destroyChart() {
  chartLoadSerial += 1;
  chartRefreshSerial = 0;
  removeDossierChart();
  $('dossier-chart-status').textContent = '';
  chartAlertTimestamp = null;
  chartAlertPrice = null;
}

function errorText(e) {
  if (typeof e === 'string') return e;
  return e && typeof e.message === 'string' ? e.message : String(e);
}

function markAlert(bars, offset) {
  const ms = chartAlertTimestamp === null ? NaN : new Date(chartAlertTimestamp).getTime();
  if (!Number.isFinite(ms) || bars.length === 0) return;
  const bar = bars[nearestBarIndex(bars, chartTime(ms, offset))];
  chartCandleSeries.setMarkers([
    { time: bar.time, position: 'aboveBar', color: MARKER_COLOR, shape: 'arrowDown', text: 'ALERT' },
  ]);
}

// Loads the dossier chart of `symbol`: a first load builds the chart afresh (fitted, with the alert's price line
// and a new refresh timer), a refresh puts the new bars into the chart in place and keeps what the user looks at.
export async function loadChart(symbol, isRefresh = false) {
  if (!symbol) return;
  const status = $('dossier-chart-status');
  let serial = chartLoadSerial;
  if (isRefresh) {
    if (!chartInstance || chartRefreshSerial === serial) return;
    chartRefreshSerial = serial;
  } else {
    chartLoadSerial += 1;
    serial = chartLoadSerial;
    stopRefresh();
    status.textContent = 'Loading...';
  }
  const timeframe = chartTimeframe;
  // The library loads (the first time) while the bars are fetched.
  const library = isRefresh ? null : loadChartLibrary();
  library?.catch(() => {}); // awaited below unless the fetch fails first
  let answer;
  try {
    answer = await invoke('fetch_candles', { symbol, timeframe, limit: DOSSIER_LIMIT });
    if (!Array.isArray(answer)) throw new Error(`candles are not a list: ${JSON.stringify(answer)}`);
    if (library) await library;
  } catch (e) {
    if (isRefresh && chartRefreshSerial === serial) chartRefreshSerial = 0;
    if (serial !== chartLoadSerial || isRefresh) return;
    console.error('Failed to load chart:', e);
    removeDossierChart();
    status.textContent = 'Failed to load chart data';
    return;
  }
  if (isRefresh && chartRefreshSerial === serial) chartRefreshSerial = 0;
  if (serial !== chartLoadSerial) return;
  const { bars, offset } = toChartBars(answer);
  if (bars.length === 0) {
    if (!isRefresh) {
      createChart();
      status.textContent = 'No bar data available';
    }
    return;
  }
  const range = isRefresh ? chartInstance.timeScale().getVisibleLogicalRange() : null;
  if (!isRefresh) createChart();
  chartCandleSeries.setData(bars.map(({ time, open, high, low, close }) => ({ time, open, high, low, close })));
  chartVolumeSeries.setData(
    bars.map((b) => ({
      time: b.time,
      value: b.volume,
      color: b.close >= b.open ? 'rgba(38, 166, 154, 0.4)' : 'rgba(239, 83, 80, 0.4)',
    })),
  );
  if (isRefresh) {
    if (range) chartInstance.timeScale().setVisibleLogicalRange(range);
  } else {
    chartInstance.timeScale().fitContent();
  }
  markAlert(bars, offset);
  if (!isRefresh && chartAlertPrice !== null && chartAlertPrice !== 0) {
    chartAlertLine = chartCandleSeries.createPriceLine({
      price: chartAlertPrice,
      color: MARKER_COLOR,
      lineWidth: 1,
      lineStyle: window.LightweightCharts.LineStyle.Dashed,
      axisLabelVisible: true,
      title: 'Alert',
    });
  }
  status.textContent = `${bars.length} bars · ${timeframe}`;
  if (!isRefresh) {
    chartRefreshInterval = setInterval(() => {
      const open = openDossierSymbol();
      if (open) loadChart(open, true);
    }, REFRESH_MS);
  }
}

function selectTimeframe(button) {
  document.querySelectorAll('.chart-tf-btn').forEach((b) => b.classList.toggle('active', b === button));
  chartTimeframe = button.dataset.tf;
  const open = openDossierSymbol();
  if (open) loadChart(open, false);
}

// ---------------------------------------------------------------------------------------------------------
// Hover preview.

// Top-left corner of the preview box for a row's rectangle in a window of the given size: right of the row,
// or left of it when it would pass the window's right edge; raised above the row but kept inside the window.
export function previewPosition(rect, windowWidth, windowHeight) {
  let left = rect.right + PREVIEW_GAP;
  if (left + PREVIEW_WIDTH > windowWidth) left = rect.left - PREVIEW_WIDTH - PREVIEW_GAP;
  // A row that spans the window leaves no room on either side: the box then covers the row's left end.
  left = Math.max(PREVIEW_GAP, left);
  let top = Math.max(PREVIEW_GAP, rect.top - PREVIEW_RAISE);
  if (rect.top - PREVIEW_RAISE + PREVIEW_HEIGHT > windowHeight) top = windowHeight - PREVIEW_HEIGHT - PREVIEW_GAP;
  return { left: Math.round(left), top: Math.round(top) };
}

export function destroyChartPreview() {
  if (previewRow === null && chartPreviewInstance === null) return;
  if (chartPreviewHoverTimer !== null) clearTimeout(chartPreviewHoverTimer);
  chartPreviewHoverTimer = null;
  previewSerial += 1;
  previewRow = null;
  if (chartPreviewInstance) chartPreviewInstance.remove();
  chartPreviewInstance = null;
  const box = $('chart-preview');
  box.classList.add('hidden');
  box.replaceChildren();
}

async function showChartPreview(row, symbol, serial) {
  chartPreviewHoverTimer = null;
  try {
    const library = loadChartLibrary();
    library.catch(() => {}); // awaited below unless the fetch fails first
    const answer = await invoke('fetch_candles', { symbol, timeframe: '1m', limit: 120 });
    await library;
    if (serial !== previewSerial || !row.isConnected) return;
    const { bars } = toChartBars(answer);
    if (bars.length === 0) return;
    const box = $('chart-preview');
    const { left, top } = previewPosition(row.getBoundingClientRect(), window.innerWidth, window.innerHeight);
    box.style.left = `${left}px`;
    box.style.top = `${top}px`;
    const area = el('div', 'chart-preview-area');
    box.replaceChildren(el('div', 'chart-preview-title', `${symbol} (1m)`), area);
    box.classList.remove('hidden');
    if (chartPreviewInstance) chartPreviewInstance.remove();
    const { createChart: libCreateChart, ColorType, CrosshairMode } = window.LightweightCharts;
    chartPreviewInstance = libCreateChart(area, {
      width: PREVIEW_WIDTH,
      height: PREVIEW_CHART_HEIGHT,
      localization: chartLocalization(),
      layout: { background: { type: ColorType.Solid, color: '#1a1e2e' }, textColor: '#9B9EA3', fontSize: 9 },
      grid: { vertLines: { color: '#1E222D' }, horzLines: { color: '#1E222D' } },
      rightPriceScale: { borderColor: '#2B2B43', scaleMargins: { top: 0.05, bottom: 0.05 } },
      timeScale: { borderColor: '#2B2B43', timeVisible: true, secondsVisible: false },
      crosshair: { mode: CrosshairMode.Normal },
      handleScroll: false,
      handleScale: false,
    });
    const series = chartPreviewInstance.addCandlestickSeries(seriesColors());
    series.setData(bars.map(({ time, open, high, low, close }) => ({ time, open, high, low, close })));
    chartPreviewInstance.timeScale().fitContent();
  } catch (e) {
    console.error('Chart preview error:', e);
  }
}

// The pointer entered an element inside `row` (a row that carries a symbol).
export function startChartPreview(row) {
  const symbol = row.dataset.symbol;
  if (!symbol) return;
  const open = openDossierSymbol();
  if (open && open === symbol.trim().toUpperCase()) return;
  // Crossing from cell to cell of the row whose preview is up keeps it (no second request for the same chart).
  if (row === previewRow && chartPreviewInstance) return;
  if (chartPreviewHoverTimer !== null) clearTimeout(chartPreviewHoverTimer);
  previewSerial += 1;
  previewRow = row;
  const serial = previewSerial;
  chartPreviewHoverTimer = setTimeout(() => showChartPreview(row, symbol, serial), PREVIEW_DELAY_MS);
}

// The pointer left an element inside `row` for `related`.
export function leaveChartPreview(row, related) {
  if (related instanceof Node && row.contains(related)) return;
  destroyChartPreview();
}

// Handlers attached when the module is evaluated: the timeframe buttons and the preview's teardown on any click.
document.querySelectorAll('.chart-tf-btn').forEach((b) => b.addEventListener('click', () => selectTimeframe(b)));
document.addEventListener('click', destroyChartPreview);
