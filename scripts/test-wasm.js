#!/usr/bin/env node
// The WebAssembly build's tests (`npm run test:wasm`): builds it (node scripts/build.js --wasm) and
// runs it everywhere JavaScript runs here:
// - host: on this Node.js, its own checks (test/wasm: loading, the fallback, the file's size) and
//   the JavaScript suite twice: through the subpath (`consensus-shuffle/wasm`, every require and
//   import of the package redirected by test/support/wasm-subpath.js) and through the main entry's
//   fallback (a package folder with no native binary, given to node-gyp-build as
//   CONSENSUS_SHUFFLE_PREBUILD). The fault-host suites load a native fault module and the scripts'
//   suites test no module, so neither runs here; the native test modules are skipped (CS_TEST_WASM).
// - node18, node22, node24: the same two runs of the suite under Node.js 18, 22 and 24, fetched as
//   npm packages into .cache/runtimes as test:runtimes does.
// - bun, deno: the compatibility check (test/runtimes/exports.mjs) through the subpath and through
//   the fallback.
// - chromium: headless Chromium loads a page bundled with esbuild for the browser, which runs the
//   compatibility check and compares unshuffleList of 2^20 indices with the native module's
//   (scripts/lib/browser.js).
// Prints one line per run and runtime. A runtime whose package cannot be fetched because the
// registry is out of reach is reported and skipped, and so is a missing Chromium outside CI.
// Options: --no-build (test the build that is there), --only NAME[,NAME] (the names above).
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseOptions, namesOption } = require('./lib/args');
const { root, cacheDir } = require('./lib/paths');
const { report } = require('./lib/report');
const { build, capture, stopwatch } = require('./lib/run');
const { NODE_VERSIONS, BUN_VERSION, DENO_VERSION, nodePackage, bunPackage, denoPackage, FetchError, fetchRuntime, tapCounts } =
  require('./lib/runtimes');
const { jsSuiteFiles } = require('./lib/suites');

const timeout = 600_000;
const wasmBuild = path.join(root, 'build-wasm', 'Release', 'consensus_shuffle.wasm');

// The suites that test the module itself, loading nothing native of their own.
const NATIVE_ONLY_DIRS = ['test/fault-host', 'test/scripts'].map((d) => path.join(...d.split('/')));
const suiteFiles = () =>
  jsSuiteFiles(root).filter((f) => !NATIVE_ONLY_DIRS.some((dir) => f.startsWith(dir + path.sep)));
const wasmFiles = () =>
  fs.readdirSync(path.join(root, 'test', 'wasm')).filter((f) => /\.test\.m?js$/.test(f)).sort().map((f) => path.join('test', 'wasm', f));

// A package folder with no native binary, for the fallback runs.
let emptyDir;
const noBinary = () => (emptyDir ??= fs.mkdtempSync(path.join(os.tmpdir(), 'cs-wasm-')));

// One `node --test` run; gives { ok, pass, fail, output }.
function nodeTests(node, files, env) {
  const r = capture(node, ['--test', '--test-reporter=tap', ...files], { env: { CS_TEST_WASM: '1', ...env }, timeout });
  const { pass, fail } = tapCounts(r.output);
  const ok = r.ok && !Number.isNaN(pass);
  if (!ok) process.stdout.write(r.output.split('\n').filter((l) => /^\s*not ok|error:|expected|actual|^cannot run/.test(l)).slice(0, 120).join('\n') + '\n');
  return { ok, pass, fail };
}

// The suite through the subpath, then through the fallback: through NODE_OPTIONS, so that the
// children the tests start load the subpath too.
const SUITE_RUNS = [
  {
    label: 'JS suite through consensus-shuffle/wasm',
    env: () => ({ NODE_OPTIONS: `${process.env.NODE_OPTIONS ?? ''} --require=${path.join(root, 'test', 'support', 'wasm-subpath.js')}`.trim() }),
  },
  { label: 'JS suite through the fallback (no native binary)', env: () => ({ CONSENSUS_SHUFFLE_PREBUILD: noBinary() }) },
];

function hostRuns() {
  const node = `node ${process.versions.node}`;
  const runs = [['checks (test/wasm)', wasmFiles(), {}], ...SUITE_RUNS.map((s) => [s.label, suiteFiles(), s.env()])];
  return runs
    .map(([label, files, env]) => {
      const time = stopwatch();
      const r = nodeTests(process.execPath, files, env);
      report(`wasm ${label} (${node}): ${r.ok ? 'passed' : 'FAILED'}, ${r.pass} passed, ${r.fail} failed in ${time()} s`);
      return r.ok;
    })
    .every(Boolean);
}

function suites(bin) {
  return SUITE_RUNS.map((s) => {
    const r = nodeTests(bin, suiteFiles(), s.env());
    return { ok: r.ok, summary: `${s.label}: ${r.pass} passed, ${r.fail} failed` };
  });
}

const denoFlags = ['run', '--allow-ffi', '--allow-read', '--allow-env', '--no-prompt'];
const denoEnv = () => ({ DENO_DIR: path.join(cacheDir, 'deno'), DENO_NO_UPDATE_CHECK: '1' });

// The compatibility check through the subpath and through the fallback.
function compat(bin, args = [], env = {}) {
  const runs = [
    ['consensus-shuffle/wasm', { CS_COMPAT_ENTRY: 'wasm' }],
    ['the fallback', { CS_COMPAT_ENTRY: 'fallback', CONSENSUS_SHUFFLE_PREBUILD: noBinary() }],
  ];
  return runs.map(([label, entryEnv]) => {
    const r = capture(bin, [...args, path.join('test', 'runtimes', 'exports.mjs')], { env: { ...env, ...entryEnv }, timeout });
    const line = r.output.split('\n').find((l) => l.startsWith('compat: ')) ?? '';
    const exports = /all (\d+) exports passed/.exec(line)?.[1];
    const ok = r.ok && exports !== undefined;
    if (!ok) process.stdout.write(r.output.endsWith('\n') ? r.output : `${r.output}\n`);
    return { ok, summary: ok ? `compat through ${label}: ${exports} exports passed` : `compat through ${label} failed` };
  });
}

async function browserRun(where) {
  const { runBrowser } = require('./lib/browser');
  const time = stopwatch();
  let r;
  try {
    r = await runBrowser(wasmBuild);
  } catch (err) {
    if (err.missing && !process.env.CI) {
      report(`${where}: not run, ${err.message}`);
      return true;
    }
    report(`${where}: FAILED (${err.message.split('\n')[0]})`);
    return false;
  }
  const exports = /all (\d+) exports passed/.exec(r.compat ?? '')?.[1];
  if (!r.ok) for (const f of r.failures) console.log(`  ${f}`);
  const detail = r.ok ? `compat ${exports} exports passed; ${r.large}` : r.failures.join('; ');
  report(`wasm in ${r.browser} (headless, esbuild bundle, cpu ${r.cpu ?? '?'}): ${r.ok ? 'passed' : 'FAILED'} (${detail}) in ${time()} s`);
  return r.ok;
}

const RUNTIMES = [
  { id: 'host', run: hostRuns },
  ...[18, 22, 24].map((major) => ({
    id: `node${major}`,
    label: () => `node ${NODE_VERSIONS[major]}`,
    pkg: () => nodePackage(major),
    steps: (bin) => suites(bin),
  })),
  { id: 'bun', label: () => `bun ${BUN_VERSION}`, pkg: bunPackage, steps: (bin) => compat(bin) },
  { id: 'deno', label: () => `deno ${DENO_VERSION}`, pkg: denoPackage, steps: (bin) => compat(bin, denoFlags, denoEnv()) },
  { id: 'chromium', run: () => browserRun('wasm in chromium') },
];

// A fetched runtime's runs, as one line.
function fetchedRuns(runtime) {
  const seconds = stopwatch();
  const where = `wasm in ${runtime.label()} (linux-${os.arch()})`;
  let bin;
  try {
    bin = fetchRuntime(runtime.pkg());
  } catch (err) {
    if (!(err instanceof FetchError)) throw err;
    if (err.unreachable) {
      report(`${where}: not run, the registry is out of reach (${err.message})`);
      return true;
    }
    report(`${where}: FAILED to fetch (${err.message})`);
    return false;
  }
  const fetched = seconds();
  const results = runtime.steps(bin);
  const ok = results.every((r) => r.ok);
  report(`${where}: ${ok ? 'passed' : 'FAILED'} (${results.map((r) => r.summary).join('; ')}) in ${seconds()} s (fetch ${fetched} s)`);
  return ok;
}

async function main() {
  const ids = RUNTIMES.map((r) => r.id);
  const command = { name: 'test-wasm.js', usage: `node scripts/test-wasm.js [--no-build] [--only NAME[,NAME...]] (NAME: ${ids.join(', ')})` };
  const { values } = parseOptions(command, { 'no-build': { type: 'boolean' }, only: { type: 'string' } });
  const only = namesOption(command, values, 'only', ids);
  if (!values['no-build'] && !build(['--wasm']).ok) {
    report('wasm build (node scripts/build.js --wasm): FAILED');
    process.exit(1);
  }
  let ok = true;
  try {
    for (const runtime of RUNTIMES) {
      if (only && !only.includes(runtime.id)) continue;
      const passed = runtime.run ? await runtime.run() : fetchedRuns(runtime);
      ok = passed && ok;
    }
  } finally {
    if (emptyDir) fs.rmSync(emptyDir, { recursive: true, force: true });
  }
  process.exit(ok ? 0 : 1);
}

main();
