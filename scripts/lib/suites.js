'use strict';
// The JavaScript suites: the binding's tests, the fault-host tests and the scripts' own, one list
// for every runner (npm test, the sanitizer run, the runtime matrix, the in-one-process runner
// under qemu).
const fs = require('node:fs');
const path = require('node:path');

const SUITE_DIRS = ['test/binding', 'test/fault-host', 'test/scripts'];

// Every *.test.js and *.test.mjs under the suite folders, relative to root, sorted within a folder.
function jsSuiteFiles(root) {
  return SUITE_DIRS.flatMap((dir) =>
    fs
      .readdirSync(path.join(root, dir))
      .filter((f) => /\.test\.m?js$/.test(f))
      .sort()
      .map((f) => path.join(dir, f)),
  );
}

module.exports = { SUITE_DIRS, jsSuiteFiles };
