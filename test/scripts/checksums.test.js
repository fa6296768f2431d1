'use strict';
// scripts/checksums.js writes prebuilds/SHA256SUMS in sha256sum's own form and, with --check,
// finds every way a prebuilds folder can disagree with it: a binary changed, missing or added,
// and a list that is malformed or names a path outside the folder.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { which } = require('../../scripts/lib/which');

const script = path.resolve(__dirname, '../../scripts/checksums.js');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-checksums-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const checksums = (...args) => spawnSync(process.execPath, [script, ...args], { encoding: 'utf8', cwd: tmp });

// A prebuilds folder of two platforms, as the package lays them out.
let count = 0;
function fixture() {
  const dir = path.join(tmp, `prebuilds-${count++}`);
  for (const [rel, text] of [['linux-x64/consensus-shuffle.glibc.node', 'elf'], ['win32-x64/consensus-shuffle.node', 'pe']]) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), text);
  }
  const r = checksums(dir);
  assert.equal(r.status, 0, r.stderr);
  return dir;
}

test('the list names every file by its path in the folder, sorted, and sha256sum -c accepts it', (t) => {
  const dir = fixture();
  const sha = (text) => require('node:crypto').createHash('sha256').update(text).digest('hex');
  assert.equal(
    fs.readFileSync(path.join(dir, 'SHA256SUMS'), 'utf8'),
    `${sha('elf')}  linux-x64/consensus-shuffle.glibc.node\n${sha('pe')}  win32-x64/consensus-shuffle.node\n`,
  );
  const r = checksums('--check', dir);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^checksums: 2 files match .*SHA256SUMS\n$/);
  if (!which('sha256sum')) return t.skip('no sha256sum here');
  const c = spawnSync('sha256sum', ['-c', 'SHA256SUMS'], { cwd: dir, encoding: 'utf8' });
  assert.equal(c.status, 0, c.stdout + c.stderr);
});

test('--check names each file that differs from the list, and fails', () => {
  const cases = [
    // [what is done to the folder, the problem named]
    ['a binary changed', (dir) => fs.appendFileSync(path.join(dir, 'win32-x64/consensus-shuffle.node'), '!'), /win32-x64\/consensus-shuffle\.node: its SHA-256 is [0-9a-f]{64}, not the [0-9a-f]{64} listed/],
    ['a binary missing', (dir) => fs.rmSync(path.join(dir, 'linux-x64/consensus-shuffle.glibc.node')), /linux-x64\/consensus-shuffle\.glibc\.node: listed, but missing/],
    ['a binary not listed', (dir) => fs.writeFileSync(path.join(dir, 'linux-x64/consensus-shuffle.musl.node'), 'musl'), /linux-x64\/consensus-shuffle\.musl\.node: present, but not listed/],
    ['no list', (dir) => fs.rmSync(path.join(dir, 'SHA256SUMS')), /SHA256SUMS does not exist/],
    ['a malformed line', (dir) => fs.appendFileSync(path.join(dir, 'SHA256SUMS'), 'abc  x\n'), /SHA256SUMS line 3 is not "SHA256 {2}PATH"/],
    ['a path outside the folder', (dir) => fs.appendFileSync(path.join(dir, 'SHA256SUMS'), `${'0'.repeat(64)}  ../SHA256SUMS\n`), /line 3 names a path outside the folder: \.\.\/SHA256SUMS/],
    ['an absolute path', (dir) => fs.appendFileSync(path.join(dir, 'SHA256SUMS'), `${'0'.repeat(64)}  /etc/hostname\n`), /line 3 names a path outside the folder: \/etc\/hostname/],
  ];
  for (const [what, change, problem] of cases) {
    const dir = fixture();
    change(dir);
    const r = checksums('--check', dir);
    assert.equal(r.status, 1, `${what}: ${r.stdout}${r.stderr}`);
    assert.match(r.stderr, problem, what);
    assert.match(r.stderr, /does not match .*SHA256SUMS \(\d+ problems?\)\n$/, what);
  }
});

test('writing refuses an empty folder, and the command line is read strictly', () => {
  const empty = path.join(tmp, 'empty');
  fs.mkdirSync(empty);
  const r = checksums(empty);
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^checksums: no files in .*empty to list\n$/);
  assert.equal(fs.existsSync(path.join(empty, 'SHA256SUMS')), false);
  for (const args of [['--chek'], ['a', 'b']]) {
    const u = checksums(...args);
    assert.equal(u.status, 2, args.join(' '));
    assert.match(u.stderr, /^checksums\.js: .*; usage: node scripts\/checksums\.js \[--check\] \[DIR\]/);
  }
});
