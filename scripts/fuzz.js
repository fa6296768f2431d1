#!/usr/bin/env node
// npm run fuzz -- [--seconds N] [--targets a,b] [--js-calls N] [--seed N] [--no-build] [--merge]
// Builds the libFuzzer targets under test/libfuzzer/ with Clang (build-fuzz) and runs each for N seconds
// (default 10) from its committed corpus test/libfuzzer/corpus/<target>/, new inputs going to
// build-fuzz/corpus/<target>/ and crashing ones to build-fuzz/artifacts/. Then the JavaScript
// surface fuzz runs against the sanitizer build (build-asan) for N seconds, or for --js-calls
// calls. --merge replaces the committed corpus by a minimal set of inputs, old and new, that
// covers all they cover. The target "surface" names the JavaScript fuzz.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { runSanitized, report, root } = require('./sanitized');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && args[i + 1] !== undefined ? args[i + 1] : fallback;
};
const seconds = Number(option('--seconds', 10));
const only = option('--targets', '') ? option('--targets', '').split(',') : null;
const jsCalls = option('--js-calls', '');
const buildDir = path.join(root, 'build-fuzz');
const wanted = (t) => !only || only.includes(t);

function run(cmd, cmdArgs, opts = {}) {
  return spawnSync(cmd, cmdArgs, { cwd: root, stdio: 'inherit', ...opts });
}

let ok = true;
const engineTargets = () => (fs.existsSync(path.join(buildDir, 'fuzz')) ? fs.readdirSync(path.join(buildDir, 'fuzz')) : [])
  .filter((f) => {
    const st = fs.statSync(path.join(buildDir, 'fuzz', f));
    return st.isFile() && (st.mode & 0o111) !== 0;
  });

if (!only || only.some((t) => t !== 'surface')) {
  if (spawnSync('clang++', ['--version']).status !== 0) {
    console.error('fuzz: clang++ is missing; the libFuzzer targets need it (apt-get install clang libclang-rt-14-dev)');
    process.exit(3);
  }
  if (!args.includes('--no-build') && run(process.execPath, ['scripts/build.js', '--fuzz']).status !== 0) process.exit(1);
  fs.mkdirSync(path.join(buildDir, 'artifacts'), { recursive: true });
  for (const target of engineTargets().filter(wanted)) {
    const committed = path.join(root, 'test', 'libfuzzer', 'corpus', target);
    const found = path.join(buildDir, 'corpus', target);
    fs.mkdirSync(committed, { recursive: true });
    fs.mkdirSync(found, { recursive: true });
    const bin = path.join(buildDir, 'fuzz', target);
    if (args.includes('--merge')) {
      // A fresh minimal set covering what the committed inputs and the new ones cover.
      const merged = fs.mkdtempSync(path.join(buildDir, `merge-${target}-`));
      const r = run(bin, ['-merge=1', merged, committed, found], { stdio: 'pipe', encoding: 'utf8' });
      const line = (r.stderr.match(/MERGE-OUTER: \d+ new files.*$/m) || ['(no merge report)'])[0];
      if (r.status === 0) {
        fs.rmSync(committed, { recursive: true, force: true });
        fs.renameSync(merged, committed);
      } else {
        ok = false;
      }
      console.log(`fuzz: ${target}: ${line}`);
      continue;
    }
    const t0 = Date.now();
    const r = spawnSync(bin, [
      `-max_total_time=${seconds}`, '-timeout=30', '-rss_limit_mb=4096', '-print_final_stats=1',
      `-artifact_prefix=${path.join(buildDir, 'artifacts', `${target}-`)}`, found, committed,
    ], { cwd: root, encoding: 'utf8', env: { ...process.env, UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1' } });
    const out = r.stderr || '';
    const runs = (out.match(/stat::number_of_executed_units:\s*(\d+)/) || [])[1];
    const passed = r.status === 0;
    report(`fuzz ${target} (libFuzzer, ASan and UBSan): ${passed ? 'passed' : 'FAILED'}, ${runs ?? '?'} executions in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
    if (!passed) {
      ok = false;
      console.error(out.split('\n').filter((l) => !/^#\d+\s+(NEW|REDUCE|pulse|INITED)/.test(l)).join('\n'));
    }
  }
}

if (wanted('surface') && !args.includes('--merge')) {
  if (!fs.existsSync(path.join(root, 'build-asan', 'Release', 'consensus_shuffle.node')) || !args.includes('--no-build')) {
    if (run(process.execPath, ['scripts/build.js', '--sanitize', '--tests', '--build-dir', 'build-asan']).status !== 0) process.exit(1);
  }
  const surface = ['--expose-gc', path.join(root, 'test', 'surface-fuzz', 'surface.js')];
  if (jsCalls) surface.push('--calls', jsCalls);
  else surface.push('--calls', '1e12', '--seconds', String(seconds));
  if (option('--seed', '')) surface.push('--seed', option('--seed', ''));
  let sanitizer = '';
  const passed = runSanitized([process.execPath, ...surface], { label: 'surface fuzz (asan)', summary: (l) => (sanitizer = l) });
  report(`surface fuzz under ASan and UBSan: ${passed ? 'passed' : 'FAILED'}, ${sanitizer}`);
  ok = ok && passed;
}

process.exit(ok ? 0 : 1);
