#!/usr/bin/env node
// npm run test:large: the tests that need GiBs of memory or minutes of work, which npm test leaves
// out. Builds with the C++ tests, runs the C++ ones labelled `large` (test/large/*.cpp, the
// cs_large_tests program), then each test/large/*.test.js and *.test.mjs file in turn, one at a
// time so that two never hold their memory together. Outside CI a test the machine lacks the
// memory for is skipped with a line naming what it needs; under CI that is a failure
// (test/large/memory.js). Prints one result line per suite.
'use strict';
const { parseOptions } = require('./lib/args');
const { root } = require('./lib/paths');
const { report } = require('./lib/report');
const { build, capture, stopwatch } = require('./lib/run');
const { largeSuiteFiles } = require('./lib/suites');

parseOptions({ name: 'test-large.js', usage: 'node scripts/test-large.js (no options)' }, {});

const where = `${process.platform}-${process.arch}`;
const total = stopwatch();
if (!build(['--tests']).ok) {
  report(`${where} large tests: FAILED to build`);
  process.exit(1);
}

// The C++ tests: every test must be run or skip itself, and there must be some.
let seconds = stopwatch();
const ctest = capture('ctest', ['--test-dir', 'build', '--output-on-failure', '--no-tests=error', '-L', 'large'], { echo: true });
const counted = /(\d+)% tests passed, (\d+) tests failed out of (\d+)/.exec(ctest.output);
const cppSkipped = (ctest.output.match(/\*\*\*Skipped/g) ?? []).length;
const cppDetail = counted ? `${Number(counted[3]) - Number(counted[2]) - cppSkipped} passed, ${counted[2]} failed, ${cppSkipped} skipped` : 'no summary';
report(`${where} large C++ tests (ctest -L large): ${ctest.ok ? 'passed' : 'FAILED'} (${cppDetail}) in ${seconds()} s`);
let ok = ctest.ok;

// The JavaScript files, one process each and one after another.
seconds = stopwatch();
const files = largeSuiteFiles(root);
const counts = { pass: 0, fail: 0, skipped: 0 };
const skips = [];
let jsOk = files.length > 0;
for (const file of files) {
  const fileSeconds = stopwatch();
  const r = capture(process.execPath, ['--test', '--test-reporter=tap', file], { echo: true });
  const count = (name) => Number(new RegExp(`^# ${name} (\\d+)$`, 'm').exec(r.output)?.[1] ?? NaN);
  const found = { pass: count('pass'), fail: count('fail'), skipped: count('skipped') };
  for (const key of Object.keys(counts)) counts[key] += found[key] || 0;
  for (const m of r.output.matchAll(/^ok \d+ - (.*?) # SKIP (.*)$/gm)) skips.push(`${m[1]}: ${m[2]}`);
  const fileOk = r.ok && !Number.isNaN(found.pass);
  console.log(`test:large: ${file}: ${fileOk ? 'passed' : 'FAILED'} (${found.pass} passed, ${found.fail} failed, ${found.skipped} skipped) in ${fileSeconds()} s`);
  jsOk = jsOk && fileOk;
}
for (const skip of skips) console.log(`test:large: skipped ${skip}`);
const jsDetail = `${files.length} files: ${counts.pass} passed, ${counts.fail} failed, ${counts.skipped} skipped`;
report(`${where} large JS tests (node ${process.version}): ${jsOk ? 'passed' : 'FAILED'} (${jsDetail}) in ${seconds()} s`);
ok = ok && jsOk;

console.log(`test:large: ${ok ? 'passed' : 'FAILED'} in ${total()} s`);
process.exit(ok ? 0 : 1);
