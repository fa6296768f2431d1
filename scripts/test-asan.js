#!/usr/bin/env node
// npm run test:asan: builds the module and the C++ suite with AddressSanitizer and
// UndefinedBehaviorSanitizer (build-asan), runs the C++ suite, then the whole JavaScript suite in
// Node against that build (scripts/sanitized.js). Options: --no-build, --cpp-only, --js-only.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { jsSuiteFiles } = require('./lib/suites');
const { runSanitized, sanitizerEnv, report, root } = require('./sanitized');

const args = process.argv.slice(2);
const buildDir = path.join(root, 'build-asan');
const jobs = String(Math.max(2, os.availableParallelism?.() ?? os.cpus().length));

function run(cmd, cmdArgs, env = process.env) {
  const r = spawnSync(cmd, cmdArgs, { cwd: root, stdio: 'inherit', env });
  return r.status === 0;
}

const seconds = (t0) => ((Date.now() - t0) / 1000).toFixed(0);
const start = Date.now();
if (!args.includes('--no-build') && !run(process.execPath, ['scripts/build.js', '--sanitize', '--tests', '--build-dir', 'build-asan'])) {
  process.exit(1);
}

let ok = true;
if (!args.includes('--js-only')) {
  // No host here: every leak counts, so the plain sanitizer defaults apply.
  const env = {
    ...process.env,
    ASAN_OPTIONS: 'detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1',
    UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1:abort_on_error=1',
  };
  const t0 = Date.now();
  const r = spawnSync('ctest', ['--test-dir', buildDir, '--output-on-failure', '--parallel', jobs], { cwd: root, env, encoding: 'utf8' });
  process.stdout.write(r.stdout || '');
  process.stderr.write(r.stderr || '');
  const passed = r.status === 0;
  const counted = ((r.stdout || '').match(/tests passed, \d+ tests failed out of \d+/) || ['no ctest summary'])[0];
  report(`linux-x64 C++ suite under ASan and UBSan (ctest): ${passed ? 'passed' : 'FAILED'}, ${counted}, in ${seconds(t0)} s`);
  ok = passed && ok;
}
if (!args.includes('--cpp-only')) {
  // The JavaScript suite must really load the sanitizer build.
  const probe = spawnSync(process.execPath, ['-p', "require('node-gyp-build').resolve('.')"], {
    cwd: root, encoding: 'utf8', env: sanitizerEnv(buildDir, fs.mkdtempSync(path.join(os.tmpdir(), 'cs-probe-'))),
  });
  const loaded = (probe.stdout || '').trim();
  if (!loaded.startsWith(path.join(buildDir, 'loader'))) {
    console.error(`test:asan: the suite would load ${loaded || '(nothing)'} instead of the sanitizer build\n${probe.stderr}`);
    process.exit(1);
  }
  const files = jsSuiteFiles(root);
  const t0 = Date.now();
  let sanitizer = '';
  const passed = runSanitized([process.execPath, '--test', ...files], { buildDir, label: 'javascript suite (asan)', summary: (l) => (sanitizer = l) });
  report(`linux-x64 JS suite under ASan and UBSan (${files.length} files): ${passed ? 'passed' : 'FAILED'}, ${sanitizer}, in ${seconds(t0)} s`);
  ok = passed && ok;
}
console.log(`test:asan: ${ok ? 'passed' : 'FAILED'} in ${((Date.now() - start) / 1000).toFixed(1)} s`);
process.exit(ok ? 0 : 1);
