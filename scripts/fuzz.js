#!/usr/bin/env node
// npm run fuzz -- [--seconds N | --minutes N] [--jobs N] [--targets a,b] [--js-calls N] [--seed N] [--no-build] [--merge]
// Builds the libFuzzer targets under test/libfuzzer/ with Clang (build-fuzz) and runs each for N seconds
// (default 10) or N minutes from its committed corpus test/libfuzzer/corpus/<target>/, new inputs going to
// build-fuzz/corpus/<target>/ and crashing ones to build-fuzz/artifacts/; --jobs runs that many
// libFuzzer processes on each target (their logs in build-fuzz/logs/<target>/). Each target's line
// says how many inputs it ran. Then the JavaScript surface fuzz runs against the sanitizer build
// (build-asan) for the same time, or for --js-calls calls. --merge replaces the committed corpus by
// a minimal set of inputs, old and new, that covers all they cover. The target "surface" names the
// JavaScript fuzz.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { parseOptions, numberOption, namesOption, usageError } = require('./lib/args');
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
  usage: `node scripts/fuzz.js [--seconds N | --minutes N] [--jobs N] [--targets NAME[,NAME...]] [--js-calls N] [--seed N] [--no-build] [--merge] (NAME: ${known.join(', ')})`,
};
const { values: opt } = parseOptions(command, {
  seconds: { type: 'string' },
  minutes: { type: 'string' },
  jobs: { type: 'string' },
  targets: { type: 'string' },
  'js-calls': { type: 'string' },
  seed: { type: 'string' },
  'no-build': { type: 'boolean' },
  merge: { type: 'boolean' },
});
if (opt.seconds !== undefined && opt.minutes !== undefined) usageError(command, '--seconds and --minutes exclude each other');
const minutes = numberOption(command, opt, 'minutes');
const seconds = minutes === undefined ? numberOption(command, opt, 'seconds', 10) : Math.round(minutes * 60);
const jobs = numberOption(command, opt, 'jobs', 1);
if (!Number.isInteger(jobs) || jobs < 1) usageError(command, `--jobs needs a whole number of processes, not '${opt.jobs}'`);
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
    const args = [
      `-max_total_time=${seconds}`, '-timeout=30', '-rss_limit_mb=4096', '-print_final_stats=1',
      `-artifact_prefix=${path.join(buildDir, 'artifacts', `${target}-`)}`,
    ];
    // With several jobs libFuzzer writes each one's output to fuzz-<job>.log in its working folder.
    const logs = path.join(buildDir, 'logs', target);
    if (jobs > 1) {
      fs.rmSync(logs, { recursive: true, force: true });
      fs.mkdirSync(logs, { recursive: true });
      args.push(`-jobs=${jobs}`, `-workers=${jobs}`);
    }
    const r = capture(bin, [...args, found, committed], { cwd: jobs > 1 ? logs : root, env: { UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1' } });
    const outputs = jobs > 1 ? fs.readdirSync(logs).filter((f) => /^fuzz-\d+\.log$/.test(f)).map((f) => fs.readFileSync(path.join(logs, f), 'utf8')) : [r.output];
    const counts = outputs.map((o) => (o.match(/stat::number_of_executed_units:\s*(\d+)/) || [])[1]);
    // Every job must have run to its end and said how many inputs it ran.
    const passed = r.ok && counts.length === jobs && counts.every((c) => c !== undefined);
    const runs = counts.reduce((sum, c) => sum + Number(c ?? 0), 0);
    const time = elapsed();
    const processes = jobs > 1 ? `, ${jobs} processes` : '';
    report(`fuzz ${target} (libFuzzer, ASan and UBSan): ${passed ? 'passed' : 'FAILED'}, ${runs} executions in ${time} s (${Math.round(runs / Math.max(Number(time), 1))}/s${processes})`);
    if (!passed) {
      ok = false;
      for (const o of [r.output, ...(jobs > 1 ? outputs : [])]) {
        console.error(o.split('\n').filter((l) => !/^#\d+\s+(NEW|REDUCE|pulse|INITED)/.test(l)).join('\n'));
      }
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
