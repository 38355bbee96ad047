#!/usr/bin/env node
// Prepares the page's asset folder: the page files, the chart library, DOMPurify and the flag images.
// Usage: node scripts/page-assets.mjs <output-dir>
// The output folder is emptied first, so it holds exactly the assets the program packs.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const pageDir = path.join(root, 'alert-monitor-gui', 'page');
const modules = path.join(root, 'node_modules');

// The document, its stylesheet and every script module of the page (main.js is the entry that index.html loads;
// it imports the others).
const PAGE_FILES = ['index.html', 'styles.css', ...fs.readdirSync(pageDir).filter((f) => f.endsWith('.js')).sort()];
const LIBRARIES = [
  ['lightweight-charts/dist/lightweight-charts.standalone.production.js', 'lightweight-charts.js'],
  ['dompurify/dist/purify.min.js', 'purify.min.js'],
];
// Region codes that the flag set carries under a subdivision or a related country's name.
const DERIVED_FLAGS = { ac: 'sh-ac', ta: 'sh-ta', ea: 'es' };
// Two-letter names in the flag set that are not region codes (a community flag and a placeholder).
const NOT_REGIONS = new Set(['pc', 'xx']);
const EXPECTED_FLAGS = 258;

function fail(message) {
  console.error(`page-assets: ${message}`);
  process.exit(1);
}

const outArg = process.argv[2];
if (!outArg) fail('usage: node scripts/page-assets.mjs <output-dir>');
const out = path.resolve(outArg);
if (out === path.parse(out).root || out === root || out === pageDir) fail(`refusing to use ${out} as output folder`);

const flagSource = path.join(modules, 'flag-icons', 'flags', '4x3');
for (const [from] of LIBRARIES) {
  if (!fs.existsSync(path.join(modules, from))) fail(`missing ${from}; run "npm ci" in ${root}`);
}
if (!fs.existsSync(flagSource)) fail(`missing flag-icons; run "npm ci" in ${root}`);

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(path.join(out, 'flags'), { recursive: true });

for (const name of PAGE_FILES) fs.copyFileSync(path.join(pageDir, name), path.join(out, name));
for (const [from, to] of LIBRARIES) fs.copyFileSync(path.join(modules, from), path.join(out, to));

let flags = 0;
for (const file of fs.readdirSync(flagSource)) {
  const m = /^([a-z]{2})\.svg$/.exec(file);
  if (!m || NOT_REGIONS.has(m[1])) continue;
  fs.copyFileSync(path.join(flagSource, file), path.join(out, 'flags', file));
  flags += 1;
}
for (const [code, from] of Object.entries(DERIVED_FLAGS)) {
  const target = path.join(out, 'flags', `${code}.svg`);
  if (fs.existsSync(target)) continue;
  const source = path.join(flagSource, `${from}.svg`);
  if (!fs.existsSync(source)) fail(`flag source ${from}.svg for ${code} is missing`);
  fs.copyFileSync(source, target);
  flags += 1;
}
if (flags !== EXPECTED_FLAGS) fail(`expected ${EXPECTED_FLAGS} flag images, prepared ${flags}`);
console.log(`page-assets: ${PAGE_FILES.length} page files, ${LIBRARIES.length} libraries, ${flags} flags -> ${out}`);
