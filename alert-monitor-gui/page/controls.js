// Context menu, muting, pause, layout handles and keyboard.

export function showContextMenu(_x, _y, _symbol, _alertTimestamp, _alertPrice) {}
export function setupResizeHandles() {}
