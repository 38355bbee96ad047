#!/usr/bin/env bash
# Prints the content-security-policy source of the page's one inline script, e.g. 'sha256-AbC...='.
# Usage: scripts/csp-hash.sh [path/to/index.html]   (default: the page in this repository)
set -euo pipefail
html="${1:-$(dirname "$0")/../alert-monitor-gui/page/index.html}"
exec node - "$html" <<'JS'
const fs = require('node:fs');
const crypto = require('node:crypto');
const html = fs.readFileSync(process.argv[2], 'utf8');
const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
if (inline.length !== 1) {
  console.error(`csp-hash: expected exactly one inline script, found ${inline.length}`);
  process.exit(1);
}
console.log(`'sha256-${crypto.createHash('sha256').update(inline[0], 'utf8').digest('base64')}'`);
JS
