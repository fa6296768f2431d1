'use strict';
// Loads the native module: a prebuilt binary for this platform, or the one `npm install` compiled.
const path = require('node:path');

function load() {
  try {
    return require('node-gyp-build')(__dirname);
  } catch (err) {
    const hint =
      'consensus-shuffle: no built module loads on ' +
      `${process.platform}-${process.arch} (${err && err.message}). ` +
      'Rebuild it from source with `npm rebuild consensus-shuffle --build-from-source` ' +
      '(needs CMake 3.18+ and a C++20 compiler), or run `node scripts/build.js` in ' +
      path.relative(process.cwd(), __dirname || '.');
    const wrapped = new Error(hint);
    wrapped.cause = err;
    throw wrapped;
  }
}

const binding = load();
// A constant table, read-only as its type says.
Object.freeze(binding.ByteCount);
module.exports = binding;
