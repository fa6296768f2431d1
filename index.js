'use strict';
// Loads the native module: a prebuilt binary for this platform, or the one `npm install` compiled.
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

function load() {
  let file;
  try {
    file = gypBuild.resolve(__dirname);
  } catch (err) {
    throw noBinary(err);
  }
  try {
    return require(file);
  } catch (err) {
    if (err instanceof Error && statusNames.has(err.code)) throw err;
    throw noBinary(err);
  }
}

const binding = load();
// A constant table, read-only as its type says.
Object.freeze(binding.ByteCount);
module.exports = binding;
