#!/usr/bin/env node
// The runtime matrix (`npm run test:runtimes`): fetches Node.js 18, 22 and 24, Bun and Deno as npm
// packages into .cache/runtimes (scripts/lib/runtimes.js) and runs, with the x86-64 module, the
// JavaScript suite under each Node.js and the compatibility check (test/runtimes) under all.
// Prints one line per runtime. A runtime whose package cannot be fetched because the registry is
// out of reach is reported and skipped; any other failure fails the run.
// Options: --only NAME[,NAME] (node18, node22, node24, bun, deno, host).
'use strict';
const os = require('node:os');
const path = require('node:path');
const { parseOptions, namesOption } = require('./lib/args');
const { root, cacheDir } = require('./lib/paths');
const { report } = require('./lib/report');
const { build, capture, stopwatch } = require('./lib/run');
const { NODE_VERSIONS, BUN_VERSION, DENO_VERSION, nodePackage, bunPackage, denoPackage, FetchError, fetchRuntime, tapCounts } = require('./lib/runtimes');
const { jsSuiteFiles } = require('./lib/suites');

const timeout = 600_000;

function runSuite(node) {
  // The suite's files are found afresh, so that new ones join without a change here.
  const r = capture(node, ['--test', '--test-reporter=tap', ...jsSuiteFiles(root)], { timeout });
  const { pass, fail } = tapCounts(r.output);
  return { ...r, summary: Number.isNaN(pass) ? 'JS suite gave no summary' : `JS suite ${pass} passed, ${fail} failed` };
}

function runCompat(command, args = [], env = {}) {
  const r = capture(command, [...args, path.join('test', 'runtimes', 'exports.mjs')], { env, timeout });
  const line = r.output.split('\n').find((l) => l.startsWith('compat: ')) ?? '';
  const exports = /all (\d+) exports passed/.exec(line)?.[1];
  const napi = /Node-API (\w+)/.exec(line)?.[1];
  return { ...r, summary: r.ok && exports ? `compat ${exports} exports passed, Node-API ${napi}` : 'compat failed' };
}

const denoFlags = ['run', '--allow-ffi', '--allow-read', '--allow-env', '--no-prompt'];

const RUNTIMES = [
  { id: 'host', label: () => `node ${process.versions.node} (host)`, host: true, steps: (bin) => [runCompat(bin)] },
  ...[18, 22, 24].map((major) => ({
    id: `node${major}`,
    label: () => `node ${NODE_VERSIONS[major]}`,
    pkg: () => nodePackage(major),
    steps: (bin) => [runSuite(bin), runCompat(bin)],
  })),
  { id: 'bun', label: () => `bun ${BUN_VERSION}`, pkg: bunPackage, steps: (bin) => [runCompat(bin)] },
  {
    id: 'deno',
    label: () => `deno ${DENO_VERSION}`,
    pkg: denoPackage,
    steps: (bin) => [runCompat(bin, denoFlags, { DENO_DIR: path.join(cacheDir, 'deno'), DENO_NO_UPDATE_CHECK: '1' })],
  },
];

function main() {
  const ids = RUNTIMES.map((r) => r.id);
  const command = { name: 'test-runtimes.js', usage: `node scripts/test-runtimes.js [--only NAME[,NAME...]] (NAME: ${ids.join(', ')})` };
  const { values } = parseOptions(command, { only: { type: 'string' } });
  const only = namesOption(command, values, 'only', ids);
  // The JavaScript suite loads the test modules too.
  const built = build(['--test-modules']);
  if (!built.ok) process.exit(built.status || 1);

  let failed = 0;
  for (const runtime of RUNTIMES) {
    if (only && !only.includes(runtime.id)) continue;
    const seconds = stopwatch();
    const where = `linux-${os.arch()} ${runtime.label()}`;
    let bin = process.execPath;
    if (!runtime.host) {
      try {
        bin = fetchRuntime(runtime.pkg());
      } catch (err) {
        if (!(err instanceof FetchError)) throw err;
        if (err.unreachable) {
          report(`${where}: not run, the registry is out of reach (${err.message})`);
        } else {
          failed++;
          report(`${where}: FAILED to fetch (${err.message})`);
        }
        continue;
      }
    }
    const fetched = seconds();
    const results = runtime.steps(bin);
    const ok = results.every((r) => r.ok);
    if (!ok) {
      failed++;
      for (const r of results.filter((x) => !x.ok)) process.stdout.write(r.output.endsWith('\n') ? r.output : `${r.output}\n`);
    }
    const detail = results.map((r) => r.summary).join('; ');
    const took = runtime.host ? `${seconds()} s` : `${seconds()} s (fetch ${fetched} s)`;
    report(`${where}: ${ok ? 'passed' : 'FAILED'} (${detail}) in ${took}`);
  }
  process.exit(failed ? 1 : 0);
}

main();
