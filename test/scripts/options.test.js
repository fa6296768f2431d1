'use strict';
// The scripts read their options strictly: an unknown option, a missing value, a value given to a
// flag, a stray argument, a number that is none or a name that does not exist stops the script at
// once with one line on stderr naming the fault and the usage, and exit code 2. Before that,
// `build.js --tset` built without the tests and said nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '../..');
// Where a build would go if a script went ahead after all: never the build folders of the suites.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-options-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const cases = [
  // [script, arguments, what the line says]
  ['build.js', ['--tset', '--build-dir', scratch], /^build\.js: unknown option --tset; usage: node scripts\/build\.js \[--tests\]/],
  ['build.js', ['--build-dir'], /^build\.js: --build-dir needs a value; usage: /],
  ['build.js', ['--tests=yes', '--build-dir', scratch], /^build\.js: --tests takes no value; usage: /],
  ['build.js', ['tests', '--build-dir', scratch], /^build\.js: unexpected argument tests; usage: /],
  ['fuzz.js', ['--seconds', 'ten'], /^fuzz\.js: --seconds needs a number, not 'ten'; usage: /],
  ['fuzz.js', ['--targets', 'list_shuffle,nope'], /^fuzz\.js: --targets takes .*\bsurface, not nope; usage: /],
  // The names it takes are this host's: the Linux and Windows binaries on Linux, the darwin ones on a Mac.
  ['test-prebuilds.js', ['--only', 'linux'], /^test-prebuilds\.js: --only takes (linux|darwin|win32)-x64\b.*, not linux; usage: /],
  ['prebuild-all.js', ['linux-x65'], /^prebuild-all\.js: unknown target linux-x65; usage: /],
  ['sanitized.js', ['--build-dir', scratch], /^sanitized\.js: no command after --; usage: /],
  ['exports.js', ['--write'], /^exports\.js: unknown option --write; usage: node scripts\/exports\.js \[--check\]$/],
  ['bench-model.js', ['--x86'], /^bench-model\.js: unknown option --x86; usage: node scripts\/bench-model\.js \[--no-measured\]/],
];

for (const [script, args, line] of cases) {
  test(`${script} ${args.join(' ').replaceAll(scratch, 'DIR')} stops with one line and exit code 2`, () => {
    const r = spawnSync(process.execPath, [path.join(root, 'scripts', script), ...args], { cwd: root, encoding: 'utf8', timeout: 60_000 });
    assert.equal(r.status, 2, `${r.stdout}${r.stderr}`);
    assert.equal(r.stdout, '', 'the script went ahead');
    const lines = r.stderr.trimEnd().split('\n');
    assert.equal(lines.length, 1, r.stderr);
    assert.match(lines[0], line);
    assert.deepEqual(fs.readdirSync(scratch), [], 'the script built something');
  });
}
