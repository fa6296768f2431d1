#!/usr/bin/env node
// Writes the ESM entries (index.mjs, wasm.mjs) from test/exports.js, the one list of exports: a
// CommonJS native module gives ESM no named exports, so each entry names every export, in order,
// and the hidden properties after them. The entries ship as plain files; the package never runs
// this script. test/binding/exports.test.js and `npm run lint -- exports` fail while an entry is
// not what this script writes.
// Usage: node scripts/exports.js [--check] (--check: write nothing, list the files out of date
// and exit 1 if there are any).
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { root } = require('./lib/paths');

// Each entry: the CommonJS module it names, and the comment it starts with.
const ENTRIES = [
  {
    file: 'index.mjs',
    from: './index.js',
    about: 'ESM entry: a CommonJS native binding gives ESM no named exports, so each is named here.',
  },
  {
    file: 'wasm.mjs',
    from: './wasm.js',
    about: 'ESM entry of the WebAssembly build (wasm.js): the same named exports as index.mjs, in its order.',
  },
];

// The text of each entry, by file name, for the exports of test/exports.js.
function esmEntries({ NAMES, HIDDEN } = require('../test/exports')) {
  const named = (names) => names.map((name) => `export const ${name} = binding.${name};\n`).join('');
  return Object.fromEntries(
    ENTRIES.map(({ file, from, about }) => [
      file,
      `// ${about}\n` +
        '// Written by `node scripts/exports.js` from test/exports.js: edit that list, not this file.\n' +
        "import { createRequire } from 'node:module';\n\n" +
        'const require = createRequire(import.meta.url);\n' +
        `const binding = require('${from}');\n\n` +
        named(NAMES) +
        '// Not enumerable on the CommonJS module, so named after the exports.\n' +
        named(HIDDEN.map((e) => e.name)) +
        'export default binding;\n',
    ]),
  );
}

// The entries whose file differs from what esmEntries() gives.
function staleEntries(entries = esmEntries()) {
  return Object.entries(entries)
    .filter(([file, text]) => {
      const at = path.join(root, file);
      return !fs.existsSync(at) || fs.readFileSync(at, 'utf8') !== text;
    })
    .map(([file]) => file);
}

if (require.main === module) {
  const { parseOptions } = require('./lib/args');
  const command = { name: 'exports.js', usage: 'node scripts/exports.js [--check]' };
  const { values } = parseOptions(command, { check: { type: 'boolean' } });
  const entries = esmEntries();
  const stale = staleEntries(entries);
  if (values.check) {
    if (stale.length) {
      console.error(`exports.js: ${stale.join(', ')} out of date with test/exports.js; run \`node scripts/exports.js\``);
      process.exit(1);
    }
    console.log(`exports.js: ${Object.keys(entries).join(', ')} up to date`);
  } else {
    for (const file of stale) fs.writeFileSync(path.join(root, file), entries[file]);
    console.log(`exports.js: ${stale.length ? `wrote ${stale.join(', ')}` : 'every entry was up to date'}`);
  }
}

module.exports = { esmEntries, staleEntries };
