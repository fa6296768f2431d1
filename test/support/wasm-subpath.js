'use strict';
// Preloaded by scripts/test-wasm.js (node --require): the JavaScript suites' requires and imports of
// the package's main entry load its WebAssembly subpath instead, so that the same tests check
// `consensus-shuffle/wasm`. Nothing else is redirected.
const Module = require('node:module');
const path = require('node:path');

const root = path.resolve(__dirname, '../..');
const redirect = new Map([
  [path.join(root, 'index.js'), path.join(root, 'wasm.js')],
  [path.join(root, 'index.mjs'), path.join(root, 'wasm.mjs')],
]);

// Tests of the main entry's own loading skip themselves under it.
process.env.CS_TEST_WASM_SUBPATH = '1';

const resolve = Module._resolveFilename;
Module._resolveFilename = function resolveToWasm(...args) {
  const file = resolve.apply(this, args);
  return redirect.get(file) ?? file;
};

if (typeof Module.register === 'function') {
  const { pathToFileURL } = require('node:url');
  const data = Object.fromEntries([...redirect].map(([from, to]) => [pathToFileURL(from).href, pathToFileURL(to).href]));
  Module.register(pathToFileURL(path.join(__dirname, 'wasm-subpath-hooks.mjs')), { data });
}
