// Candle chart of the dossier and the chart preview of a hovered table row.

export function startChartPreview(_row) {}
export function leaveChartPreview(_row, _related) {}
