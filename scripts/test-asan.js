#!/usr/bin/env node
// npm run test:asan: builds the module and the C++ suite with AddressSanitizer and
// UndefinedBehaviorSanitizer (build-asan), runs the C++ suite, then the whole JavaScript suite in
// Node against that build (scripts/lib/sanitizer.js). Options: --no-build, --cpp-only, --js-only.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseOptions } = require('./lib/args');
const { jobs } = require('./lib/jobs');
const { root, asanBuildDir: buildDir } = require('./lib/paths');
const { report } = require('./lib/report');
const { capture, stopwatch } = require('./lib/run');
const { buildSanitized, runSanitized, sanitizerEnv } = require('./lib/sanitizer');
const { jsSuiteFiles } = require('./lib/suites');

const { values: opt } = parseOptions(
  { name: 'test-asan.js', usage: 'node scripts/test-asan.js [--no-build] [--cpp-only] [--js-only]' },
  { 'no-build': { type: 'boolean' }, 'cpp-only': { type: 'boolean' }, 'js-only': { type: 'boolean' } },
);

const total = stopwatch();
if (!opt['no-build'] && !buildSanitized()) process.exit(1);

let ok = true;
if (!opt['js-only']) {
  // No host here: every leak counts, so the plain sanitizer defaults apply.
  const env = {
    ASAN_OPTIONS: 'detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1',
    UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1:abort_on_error=1',
  };
  const seconds = stopwatch();
  // The large tier (ctest label large) runs once, in npm run test:large.
  const r = capture('ctest', ['--test-dir', buildDir, '--output-on-failure', '-LE', 'large', '--parallel', String(jobs())], { env, echo: true });
  const counted = (r.output.match(/tests passed, \d+ tests failed out of \d+/) || ['no ctest summary'])[0];
  report(`linux-x64 C++ suite under ASan and UBSan (ctest): ${r.ok ? 'passed' : 'FAILED'}, ${counted}, in ${seconds()} s`);
  ok = r.ok && ok;
}
if (!opt['cpp-only']) {
  // The JavaScript suite must really load the sanitizer build.
  const probe = capture(process.execPath, ['-p', "require('node-gyp-build').resolve('.')"], {
    env: sanitizerEnv(buildDir, fs.mkdtempSync(path.join(os.tmpdir(), 'cs-probe-'))),
  });
  const loaded = probe.output.split('\n')[0].trim();
  if (!probe.ok || !loaded.startsWith(path.join(buildDir, 'loader'))) {
    console.error(`test:asan: the suite would load ${loaded || '(nothing)'} instead of the sanitizer build\n${probe.output}`);
    process.exit(1);
  }
  const files = jsSuiteFiles(root);
  const seconds = stopwatch();
  let sanitizer = '';
  const passed = runSanitized([process.execPath, '--test', ...files], { buildDir, label: 'javascript suite (asan)', summary: (l) => (sanitizer = l) });
  report(`linux-x64 JS suite under ASan and UBSan (${files.length} files): ${passed ? 'passed' : 'FAILED'}, ${sanitizer}, in ${seconds()} s`);
  ok = passed && ok;
}
console.log(`test:asan: ${ok ? 'passed' : 'FAILED'} in ${total(1)} s`);
process.exit(ok ? 0 : 1);
