'use strict';
// Loads the native module: a prebuilt binary for this platform, or the one `npm install` compiled;
// where neither loads, the WebAssembly build of the same module.
const path = require('node:path');
const gypBuild = require('node-gyp-build');

// The codes of the module's own errors. A binary that loads but whose registration throws one
// (a refused export) is found and working, so that error reaches the caller unchanged.
const statusNames = new Set([
  'Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException',
  'Cancelled', 'EscapeCalledTwice', 'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull',
  'Closing', 'BigintExpected', 'DateExpected', 'ArrayBufferExpected', 'DetachableArraybufferExpected',
  'WouldDeadlock', 'NoExternalBuffersAllowed', 'Unknown',
]);

// No binary loads: none is found for this platform, or the one found cannot be opened. The
// original error stays the cause, and its code the code.
function noBinary(err) {
  const hint =
    'consensus-shuffle: no built module loads on ' +
    `${process.platform}-${process.arch} (${err && err.message}). ` +
    'Rebuild it from source with `CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE=1 npm rebuild consensus-shuffle` ' +
    '(needs CMake 3.18+ and a C++20 compiler), or run `node scripts/build.js` in ' +
    (path.relative(process.cwd(), __dirname) || '.');
  const wrapped = new Error(hint, { cause: err });
  if (err && err.code !== undefined) wrapped.code = err.code;
  return wrapped;
}

// The WebAssembly build (wasm.js), for a platform where no native binary loads. A native binary
// that loads is always used: this runs only once none could be found or opened. When the
// WebAssembly build cannot load either, the native failure is what the caller is told.
// CONSENSUS_SHUFFLE_WASM=0 turns the fallback off, for a caller that would rather fail than run the
// slower build.
function fallback(err) {
  if (process.env.CONSENSUS_SHUFFLE_WASM === '0') throw noBinary(err);
  let binding;
  try {
    binding = require('./wasm.js');
  } catch (wasmErr) {
    // A WebAssembly build that was found but refused to load (a refused CPU choice) says why.
    if (wasmErr instanceof Error && statusNames.has(wasmErr.code)) throw wasmErr;
    throw noBinary(err);
  }
  return binding;
}

function load() {
  let file;
  try {
    file = gypBuild.resolve(__dirname);
  } catch (err) {
    return fallback(err);
  }
  try {
    return require(file);
  } catch (err) {
    if (err instanceof Error && statusNames.has(err.code)) throw err;
    return fallback(err);
  }
}

const binding = load();
// A constant table, read-only as its type says.
Object.freeze(binding.ByteCount);
module.exports = binding;
