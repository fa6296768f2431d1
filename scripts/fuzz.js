#!/usr/bin/env node
// npm run fuzz -- [--seconds N] [--targets a,b] [--js-calls N] [--seed N] [--no-build] [--merge]
// Builds the libFuzzer targets under test/libfuzzer/ with Clang (build-fuzz) and runs each for N seconds
// (default 10) from its committed corpus test/libfuzzer/corpus/<target>/, new inputs going to
// build-fuzz/corpus/<target>/ and crashing ones to build-fuzz/artifacts/. Then the JavaScript
// surface fuzz runs against the sanitizer build (build-asan) for N seconds, or for --js-calls
// calls. --merge replaces the committed corpus by a minimal set of inputs, old and new, that
// covers all they cover. The target "surface" names the JavaScript fuzz.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { parseOptions, numberOption, namesOption } = require('./lib/args');
const { root } = require('./lib/paths');
const { report } = require('./lib/report');
const { build, capture, stopwatch } = require('./lib/run');
const { buildSanitized, runSanitized } = require('./lib/sanitizer');
const { which } = require('./lib/which');

const libFuzzerDir = path.join(root, 'test', 'libfuzzer');
const buildDir = path.join(root, 'build-fuzz');
// Each target is named after its source file.
const known = [...fs.readdirSync(libFuzzerDir).filter((f) => f.endsWith('.cpp')).map((f) => f.slice(0, -4)).sort(), 'surface'];

const command = {
  name: 'fuzz.js',
  usage: `node scripts/fuzz.js [--seconds N] [--targets NAME[,NAME...]] [--js-calls N] [--seed N] [--no-build] [--merge] (NAME: ${known.join(', ')})`,
};
const { values: opt } = parseOptions(command, {
  seconds: { type: 'string' },
  targets: { type: 'string' },
  'js-calls': { type: 'string' },
  seed: { type: 'string' },
  'no-build': { type: 'boolean' },
  merge: { type: 'boolean' },
});
const seconds = numberOption(command, opt, 'seconds', 10);
const only = namesOption(command, opt, 'targets', known);
numberOption(command, opt, 'js-calls');
numberOption(command, opt, 'seed');
const wanted = (t) => !only || only.includes(t);

let ok = true;
const engineTargets = () => (fs.existsSync(path.join(buildDir, 'fuzz')) ? fs.readdirSync(path.join(buildDir, 'fuzz')) : [])
  .filter((f) => {
    const st = fs.statSync(path.join(buildDir, 'fuzz', f));
    return st.isFile() && (st.mode & 0o111) !== 0;
  });

if (!only || only.some((t) => t !== 'surface')) {
  if (!which('clang++')) {
    console.error('fuzz: clang++ is missing; the libFuzzer targets need it (apt-get install clang libclang-rt-14-dev)');
    process.exit(3);
  }
  if (!opt['no-build'] && !build(['--fuzz']).ok) process.exit(1);
  fs.mkdirSync(path.join(buildDir, 'artifacts'), { recursive: true });
  for (const target of engineTargets().filter(wanted)) {
    const committed = path.join(libFuzzerDir, 'corpus', target);
    const found = path.join(buildDir, 'corpus', target);
    fs.mkdirSync(committed, { recursive: true });
    fs.mkdirSync(found, { recursive: true });
    const bin = path.join(buildDir, 'fuzz', target);
    if (opt.merge) {
      // A fresh minimal set covering what the committed inputs and the new ones cover.
      const merged = fs.mkdtempSync(path.join(buildDir, `merge-${target}-`));
      const r = capture(bin, ['-merge=1', merged, committed, found]);
      const line = (r.output.match(/MERGE-OUTER: \d+ new files.*$/m) || ['(no merge report)'])[0];
      if (r.ok) {
        fs.rmSync(committed, { recursive: true, force: true });
        fs.renameSync(merged, committed);
      } else {
        ok = false;
      }
      console.log(`fuzz: ${target}: ${line}`);
      continue;
    }
    const elapsed = stopwatch();
    const r = capture(bin, [
      `-max_total_time=${seconds}`, '-timeout=30', '-rss_limit_mb=4096', '-print_final_stats=1',
      `-artifact_prefix=${path.join(buildDir, 'artifacts', `${target}-`)}`, found, committed,
    ], { env: { UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1' } });
    const runs = (r.output.match(/stat::number_of_executed_units:\s*(\d+)/) || [])[1];
    report(`fuzz ${target} (libFuzzer, ASan and UBSan): ${r.ok ? 'passed' : 'FAILED'}, ${runs ?? '?'} executions in ${elapsed()} s`);
    if (!r.ok) {
      ok = false;
      console.error(r.output.split('\n').filter((l) => !/^#\d+\s+(NEW|REDUCE|pulse|INITED)/.test(l)).join('\n'));
    }
  }
}

if (wanted('surface') && !opt.merge) {
  // The sanitizer build is made afresh unless --no-build finds one there.
  if (!buildSanitized({ ifMissing: opt['no-build'] })) process.exit(1);
  const surface = ['--expose-gc', path.join(root, 'test', 'surface-fuzz', 'surface.js')];
  if (opt['js-calls']) surface.push('--calls', opt['js-calls']);
  else surface.push('--calls', '1e12', '--seconds', String(seconds));
  if (opt.seed) surface.push('--seed', opt.seed);
  let sanitizer = '';
  const passed = runSanitized([process.execPath, ...surface], { label: 'surface fuzz (asan)', summary: (l) => (sanitizer = l) });
  report(`surface fuzz under ASan and UBSan: ${passed ? 'passed' : 'FAILED'}, ${sanitizer}`);
  ok = ok && passed;
}

process.exit(ok ? 0 : 1);
