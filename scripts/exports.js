#!/usr/bin/env node
// Writes the files that follow from test/exports.js, the one list of exports:
// - the ESM entries, index.mjs and wasm.mjs, and the exports of the browser entry (wasm-browser.mjs): a CommonJS native module gives ESM no named exports,
//   so each entry names every export, in order, and the hidden properties after them;
// - src/binding/function_table.inc, the rows of the module's export table for its functions
//   (module.cpp includes it), each function's callback being the binding function named by its
//   internal name.
// They ship as plain files; the package never runs this script. test/binding/exports.test.js and
// `npm run lint -- exports` fail while a file is not what this script writes.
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

// The browser entry holds its own loader (it fetches the .wasm beside itself, so it stays at the
// package's root, and imports no Node.js module); only its exports, after this line, are written.
const BROWSER_ENTRY = 'wasm-browser.mjs';
const BROWSER_MARK = '// The exports below are written by `node scripts/exports.js` from test/exports.js: edit that list,\n' +
  '// not them; the loader above is this file\'s own.\n';

// The text of each ESM entry, by file name.
function esmEntries({ NAMES, HIDDEN }) {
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

// The browser entry: its loader as it stands, up to the mark, then the exports.
function browserEntry({ NAMES, HIDDEN }) {
  const text = readWritten(BROWSER_ENTRY);
  const at = text.indexOf(BROWSER_MARK);
  if (at < 0) throw new Error(`${BROWSER_ENTRY}: the line that starts its written exports is missing`);
  const named = (names) => names.map((name) => `export const ${name} = binding.${name};\n`).join('');
  return {
    [BROWSER_ENTRY]:
      text.slice(0, at + BROWSER_MARK.length) +
      named(NAMES) +
      '// Not enumerable on the module, so named after the exports.\n' +
      named(HIDDEN.map((e) => e.name)) +
      'export default binding;\n',
  };
}

// The function rows of module.cpp's export table. register_module sets the constants, then
// kFunctions, ByteCount, the classes and kLaterFunctions: a list of another shape needs it changed
// too, so it is refused here rather than written into tables that would set the exports out of order.
function functionTable({ EXPORTS, BEFORE_CLASSES, AFTER_CLASSES }) {
  const entry = (name) => EXPORTS.find((e) => e.name === name);
  const shape = (names) => names.map((name) => entry(name).kind).join(' ');
  if (!/^(constant )+(function )+enum$/.test(shape(BEFORE_CLASSES)) || !/^function( function)*$/.test(shape(AFTER_CLASSES))) {
    throw new Error('test/exports.js: module.cpp registers constants, functions, ByteCount, the classes, then functions; ' +
      'a list of another shape needs register_module changed to match');
  }
  const rows = (names) =>
    names
      .map((name) => {
        const { internal } = entry(name);
        if (!/^[a-z][a-z0-9_]*$/.test(internal ?? '')) throw new Error(`test/exports.js: ${name} needs its internal name, a C++ identifier`);
        return `    {"${name}", "${internal}", ${internal}},\n`;
      })
      .join('');
  return {
    'src/binding/function_table.inc':
      '// The export table\'s functions, written by `node scripts/exports.js` from test/exports.js: edit\n' +
      '// that list, not this file. module.cpp includes it in its namespace, after FunctionExport. Each row\n' +
      '// is the export\'s name, its internal name (which its registration failure names) and its\n' +
      '// callback, the binding function of that name.\n\n' +
      '// Set after the constants, before ByteCount.\n' +
      `constexpr FunctionExport kFunctions[] = {\n${rows(BEFORE_CLASSES.filter((name) => entry(name).kind === 'function'))}};\n\n` +
      '// Set after the classes, so that the earlier exports keep their places.\n' +
      `constexpr FunctionExport kLaterFunctions[] = {\n${rows(AFTER_CLASSES)}};\n`,
  };
}

// The text of every file written from test/exports.js, by its path from the package folder.
function generatedFiles(list = require('../test/exports')) {
  return { ...esmEntries(list), ...browserEntry(list), ...functionTable(list) };
}

// A file as it reads with its line ends as written, whatever a checkout made of them.
const readWritten = (file) => fs.readFileSync(path.join(root, file), 'utf8').replace(/\r\n/g, '\n');

// The files that differ from what generatedFiles() gives.
function staleFiles(entries = generatedFiles()) {
  return Object.entries(entries)
    .filter(([file, text]) => !fs.existsSync(path.join(root, file)) || readWritten(file) !== text)
    .map(([file]) => file);
}

if (require.main === module) {
  const { parseOptions } = require('./lib/args');
  const command = { name: 'exports.js', usage: 'node scripts/exports.js [--check]' };
  const { values } = parseOptions(command, { check: { type: 'boolean' } });
  let entries;
  try {
    entries = generatedFiles();
  } catch (err) {
    console.error(`exports.js: ${err.message}`);
    process.exit(1);
  }
  const stale = staleFiles(entries);
  if (values.check) {
    if (stale.length) {
      console.error(`exports.js: ${stale.join(', ')} out of date with test/exports.js; run \`node scripts/exports.js\``);
      process.exit(1);
    }
    console.log(`exports.js: ${Object.keys(entries).join(', ')} up to date`);
  } else {
    for (const file of stale) fs.writeFileSync(path.join(root, file), entries[file]);
    console.log(`exports.js: ${stale.length ? `wrote ${stale.join(', ')}` : 'every file was up to date'}`);
  }
}

module.exports = { generatedFiles, staleFiles, readWritten };
