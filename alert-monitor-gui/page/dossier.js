// Symbol dossier.

export function openSymbolDossier(_symbol, _alertTimestamp, _alertPrice) {}
