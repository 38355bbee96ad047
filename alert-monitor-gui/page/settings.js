// Settings dialog.

export function openSettings() {}
export function closeSettings() {}
export function toggleSettings() {}
