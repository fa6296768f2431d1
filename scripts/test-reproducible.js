#!/usr/bin/env node
// `npm run test:reproducible [-- --fresh-musl] [--keep]`: the prebuilt binaries are the same bytes
// when the same commit is built again in another clone, at another path and time. Makes this
// clone's prebuilds where missing or stale (as `npm pack` would), clones the commit into a folder
// of another name and depth, installs its dependencies, builds every prebuild there
// (scripts/prebuild-all.js) and compares each binary with this clone's byte for byte, then looks
// in both for either clone's path. A binary that differs is reported with where it first differs
// (the offset, and the section holding it). The musl toolchains are copied from this clone's
// .cache/musl (they name their parts relative to themselves and their libraries keep no build
// path, so the copy stands for one built there); --fresh-musl builds them anew in the second clone
// (three minutes more), --keep leaves the second clone in place. One result line per binary.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseOptions } = require('./lib/args');
const { digestOf } = require('./lib/checksums');
const { root, cacheDir } = require('./lib/paths');
const { REQUIRED, prebuild, sourceDigest, lastLines } = require('./lib/prebuild');
const { report } = require('./lib/report');
const { capture, stopwatch } = require('./lib/run');

const { values } = parseOptions(
  { name: 'test-reproducible.js', usage: 'node scripts/test-reproducible.js [--fresh-musl] [--keep]' },
  { 'fresh-musl': { type: 'boolean' }, keep: { type: 'boolean' } },
);
const elapsed = stopwatch();
const fail = (why) => {
  report(`reproducible prebuilds: FAILED (${why})`);
  process.exit(1);
};

if (prebuild([], { missingOnly: true }).length) fail('this clone\'s prebuilds could not be built');

// sh: runs a command, its output kept for the error; stops the check where it fails.
function sh(command, args, options = {}) {
  const r = capture(command, args, options);
  if (!r.ok) fail(`${command} ${args.join(' ')} failed:\n${lastLines(r.output)}`);
  return r.output.trim();
}

const commit = sh('git', ['rev-parse', 'HEAD']);
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-reproducible-'));
const second = path.join(base, 'another', 'consensus-shuffle-second-clone');
if (!values.keep) process.on('exit', () => fs.rmSync(base, { recursive: true, force: true }));
fs.mkdirSync(path.dirname(second), { recursive: true });
sh('git', ['clone', '--quiet', '--no-checkout', root, second]);
sh('git', ['checkout', '--quiet', '--detach', commit], { cwd: second });
// Only the dependencies the build reads (the Node-API headers), with no install step run.
sh('npm', ['ci', '--omit=dev', '--ignore-scripts', '--no-audit', '--no-fund', '--prefer-offline'], { cwd: second });

// The clones must be built from the same sources, or the comparison says nothing.
const secondDigest = sh(process.execPath, ['-p', "require('./scripts/lib/prebuild').sourceDigest()"], { cwd: second });
if (secondDigest !== sourceDigest()) fail(`this clone's sources differ from commit ${commit.slice(0, 12)}: commit them first`);

const musl = REQUIRED.filter((t) => t.musl);
if (!values['fresh-musl']) {
  for (const target of musl) {
    const triple = target.musl === 'x64' ? 'x86_64-linux-musl' : 'aarch64-linux-musl';
    const from = path.join(cacheDir, 'musl', triple);
    if (!fs.existsSync(path.join(from, 'toolchain.cmake'))) continue;
    fs.mkdirSync(path.join(second, '.cache', 'musl'), { recursive: true });
    sh('cp', ['-a', from, path.join(second, '.cache', 'musl', triple)]);
  }
} else {
  // GCC's sources and the downloads are the same files in any clone: only they are copied.
  for (const part of ['apt', 'debs', 'gcc-12.2.0']) {
    const from = path.join(cacheDir, 'musl', part);
    if (!fs.existsSync(from)) continue;
    fs.mkdirSync(path.join(second, '.cache', 'musl'), { recursive: true });
    sh('cp', ['-a', from, path.join(second, '.cache', 'musl', part)]);
  }
  // The apt configuration names its own folder: it is made again there.
  fs.rmSync(path.join(second, '.cache', 'musl', 'apt'), { recursive: true, force: true });
}

// Another time zone and file mode mask too, so that neither can leak in unseen.
const setup = elapsed(0);
const built = spawnSync('sh', ['-c', 'umask 077 && exec "$0" "$@"', process.execPath, path.join(second, 'scripts', 'prebuild-all.js')], {
  cwd: second,
  stdio: 'inherit',
  env: { ...process.env, CS_RESULTS: '', TZ: 'Pacific/Kiritimati' },
});
if (built.status !== 0) fail('the second clone\'s prebuilds could not be built');

// Where two files first differ, and the section of `file` that holds that offset.
function firstDifference(a, b) {
  const x = fs.readFileSync(a);
  const y = fs.readFileSync(b);
  let at = 0;
  while (at < x.length && at < y.length && x[at] === y[at]) at++;
  const sizes = x.length === y.length ? `${x.length} bytes each` : `${x.length} and ${y.length} bytes`;
  return `first at byte ${at} (${sectionAt(a, at)}), ${sizes}`;
}
function sectionAt(file, offset) {
  const tool = fs.readFileSync(file).toString('latin1', 0, 2) === 'MZ' ? 'x86_64-w64-mingw32-objdump' : 'objdump';
  const r = spawnSync(tool, ['-h', '-w', file], { encoding: 'utf8' });
  for (const line of (r.stdout ?? '').split('\n')) {
    // Idx Name Size VMA LMA File-off Align
    const m = /^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s/.exec(line);
    if (m && parseInt(m[3], 16) > 0 && offset >= parseInt(m[3], 16) && offset < parseInt(m[3], 16) + parseInt(m[2], 16)) return `in ${m[1]}`;
  }
  return 'in no section: a header, or between sections';
}

// A path of either clone (or of the folder the second one is in) anywhere in a binary.
const leaks = (file) => [root, second, base].filter((p) => fs.readFileSync(file).includes(p));

let failed = false;
for (const target of REQUIRED) {
  const mine = path.join(root, target.file);
  const theirs = path.join(second, target.file);
  const where = `reproducible ${target.name}`;
  const leaked = [...new Set([...leaks(mine), ...leaks(theirs)])];
  if (!fs.existsSync(theirs)) {
    failed = true;
    report(`${where}: FAILED (the second clone made no ${target.file})`);
  } else if (digestOf(mine) !== digestOf(theirs)) {
    failed = true;
    report(`${where}: FAILED (${target.file} differs: ${firstDifference(mine, theirs)}; compare with \`objdump -s\` or diffoscope in ${second}, kept with --keep)`);
  } else if (leaked.length) {
    failed = true;
    report(`${where}: FAILED (${target.file} holds the path ${leaked.join(', ')})`);
  } else {
    report(`${where}: ${target.file} the same in both clones, sha256 ${digestOf(mine)}`);
  }
}
const musltoolchains = values['fresh-musl'] ? 'musl toolchains built anew' : 'musl toolchains copied';
report(`reproducible prebuilds: ${failed ? 'FAILED' : 'passed'}, ${REQUIRED.length} binaries from a second clone at ${second} (${musltoolchains}; setup ${setup} s, ${elapsed(0)} s in all)`);
process.exit(failed ? 1 : 0);
