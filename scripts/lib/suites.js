'use strict';
// The JavaScript suites: the binding's tests, the fault-host tests and the scripts' own, one list
// for every runner (npm test, the sanitizer run, the runtime matrix, the in-one-process runner
// under qemu); and the large tier (npm run test:large), which only the host's Node.js runs.
const fs = require('node:fs');
const path = require('node:path');

const SUITE_DIRS = ['test/binding', 'test/fault-host', 'test/scripts'];
const LARGE_DIR = 'test/large';

// Every *.test.js and *.test.mjs in `dir`, relative to root, sorted.
function testFiles(root, dir) {
  return fs
    .readdirSync(path.join(root, dir))
    .filter((f) => /\.test\.m?js$/.test(f))
    .sort()
    .map((f) => path.join(dir, f));
}

// Every test file under the suite folders, relative to root, sorted within a folder.
function jsSuiteFiles(root) {
  return SUITE_DIRS.flatMap((dir) => testFiles(root, dir));
}

// Every test file of the large tier, relative to root, sorted.
function largeSuiteFiles(root) {
  return testFiles(root, LARGE_DIR);
}

module.exports = { SUITE_DIRS, LARGE_DIR, jsSuiteFiles, largeSuiteFiles };
