'use strict';
// Loads the WebAssembly build of the module (the one `node scripts/build.js --wasm` left in
// build-wasm/Release/, in a checkout, or else consensus_shuffle.wasm beside this file, which the
// package ships) through emnapi, on the calling thread. A checkout's own build comes first, as the
// native loader's does: a file an earlier `npm pack` left beside this one would be older.
// The exports, their order, results, messages and codes are the native module's. The background
// forms run on the calling thread once the call has returned, and settle their promise as the
// native ones do.
const fs = require('node:fs');
const path = require('node:path');

const CANDIDATES = [
  path.join(__dirname, 'build-wasm', 'Release', 'consensus_shuffle.wasm'),
  path.join(__dirname, 'consensus_shuffle.wasm'),
];

// The one variable the module reads: the CPU choice ("wasm", the portable forms).
const FORWARDED_ENV = ['CONSENSUS_SHUFFLE_CPU'];

function wasmFile() {
  for (const file of CANDIDATES) if (fs.existsSync(file)) return file;
  const err = new Error(
    `consensus-shuffle: no WebAssembly build found (looked for ${CANDIDATES.map((f) => path.relative(process.cwd(), f) || f).join(', ')}); ` +
      'build it with `node scripts/build.js --wasm`',
  );
  err.code = 'MODULE_NOT_FOUND';
  throw err;
}

function load() {
  const { instantiateNapiModuleSync } = require('@emnapi/core');
  const { getDefaultContext } = require('@emnapi/runtime');
  const { createWasi } = require('./lib/wasi-shim.js');
  const env = {};
  for (const name of FORWARDED_ENV) if (process.env[name] !== undefined) env[name] = process.env[name];
  const wasi = createWasi(env);
  const { napiModule } = instantiateNapiModuleSync(fs.readFileSync(wasmFile()), {
    wasi,
    context: getDefaultContext(),
  });
  return napiModule.exports;
}

const binding = load();
// A constant table, read-only as its type says.
Object.freeze(binding.ByteCount);
module.exports = binding;
