#!/usr/bin/env node
// The WebAssembly build's tests (`npm run test:wasm`): builds it (node scripts/build.js --wasm),
// runs its own checks (test/wasm: loading, the fallback, the file's size) and the JavaScript suite
// against it twice on this Node.js: through the subpath (`consensus-shuffle/wasm`, every require
// and import of the package redirected by test/support/wasm-subpath.js) and through the main
// entry's fallback (a package folder with no native binary, given to node-gyp-build as
// CONSENSUS_SHUFFLE_PREBUILD). The fault-host suites load a native fault module and the scripts'
// suites test no module, so neither runs here; the native test modules are skipped (CS_TEST_WASM).
// Prints one line per run. Options: --no-build (test the build that is there).
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseOptions } = require('./lib/args');
const { root } = require('./lib/paths');
const { report } = require('./lib/report');
const { build, capture, stopwatch } = require('./lib/run');
const { tapCounts } = require('./lib/runtimes');
const { jsSuiteFiles } = require('./lib/suites');

const timeout = 600_000;
const command = { name: 'test-wasm.js', usage: 'node scripts/test-wasm.js [--no-build]' };
const { values } = parseOptions(command, { 'no-build': { type: 'boolean' } });

// The suites that test the module itself, loading nothing native of their own.
const NATIVE_ONLY_DIRS = ['test/fault-host', 'test/scripts'].map((d) => path.join(...d.split('/')));
const suiteFiles = () =>
  jsSuiteFiles(root).filter((f) => !NATIVE_ONLY_DIRS.some((dir) => f.startsWith(dir + path.sep)));
const wasmFiles = () =>
  fs.readdirSync(path.join(root, 'test', 'wasm')).filter((f) => /\.test\.m?js$/.test(f)).sort().map((f) => path.join('test', 'wasm', f));

function runTests(label, args, env) {
  const time = stopwatch();
  const r = capture(process.execPath, ['--test', '--test-reporter=tap', ...args], { env: { CS_TEST_WASM: '1', ...env }, timeout });
  const { pass, fail } = tapCounts(r.output);
  const ok = r.ok && !Number.isNaN(pass);
  if (!ok) process.stdout.write(r.output.split('\n').filter((l) => /^\s*not ok|error:|expected|actual|^cannot run/.test(l)).slice(0, 120).join('\n') + '\n');
  report(`wasm ${label} (node ${process.versions.node}): ${ok ? 'passed' : 'FAILED'}, ${pass} passed, ${fail} failed in ${time()} s`);
  return ok;
}

function main() {
  if (!values['no-build'] && !build(['--wasm']).ok) {
    report('wasm build (node scripts/build.js --wasm): FAILED');
    process.exit(1);
  }
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-wasm-'));
  let ok;
  try {
    ok = [
      runTests('checks (test/wasm)', wasmFiles(), {}),
      // Through NODE_OPTIONS, so that the children the tests start load the subpath too.
      runTests('JS suite through consensus-shuffle/wasm', suiteFiles(), {
        NODE_OPTIONS: `${process.env.NODE_OPTIONS ?? ''} --require=${path.join(root, 'test', 'support', 'wasm-subpath.js')}`.trim(),
      }),
      runTests('JS suite through the fallback (no native binary)', suiteFiles(), { CONSENSUS_SHUFFLE_PREBUILD: empty }),
    ].every(Boolean);
  } finally {
    fs.rmSync(empty, { recursive: true, force: true });
  }
  process.exit(ok ? 0 : 1);
}

main();
