'use strict';
// scripts/musl-toolchain.sh builds inside its cache and nowhere else: run as an unprivileged user
// in a project folder of that user's own, through the step that used to rewrite the system
// compiler's unwind.h (building libgcc, whose gcc/include was a link to the host GCC's), it
// succeeds, writes only that user's files there, and no file of any installed package changes
// (dpkg --verify before and after). A failing step prints the end of its tool's log. Slow (about
// a minute): part of `npm run test:pack`, not of `npm test`.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { which } = require('../../scripts/lib/which');

const root = path.resolve(__dirname, '../..');
const triple = 'x86_64-linux-musl';
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-musl-user-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// How to run a command as an unprivileged user: as this one where it is not root; as nobody
// through setpriv where it is; otherwise null, with the reason.
function unprivileged() {
  if (process.getuid() !== 0) return { uid: process.getuid(), gid: process.getgid(), prefix: [] };
  if (!which('setpriv')) return { why: 'running as root with no setpriv to drop to another user' };
  const id = (flag) => spawnSync('id', [flag, 'nobody'], { encoding: 'utf8' });
  const [u, g] = [id('-u'), id('-g')];
  if (u.status !== 0 || g.status !== 0) return { why: 'running as root with no user nobody to drop to' };
  const [uid, gid] = [Number(u.stdout), Number(g.stdout)];
  return { uid, gid, prefix: ['setpriv', `--reuid=${uid}`, `--regid=${gid}`, '--clear-groups'] };
}
const user = unprivileged();

// A project folder holding the script, owned by the user, with the downloaded packages of this
// clone's cache where it has them (the package indexes are fetched anew, as that user).
function project(name) {
  const dir = path.join(tmp, name);
  fs.mkdirSync(path.join(dir, 'scripts'), { recursive: true });
  fs.copyFileSync(path.join(root, 'scripts', 'musl-toolchain.sh'), path.join(dir, 'scripts', 'musl-toolchain.sh'));
  const debs = path.join(root, '.cache', 'musl', 'debs');
  if (fs.existsSync(debs)) {
    fs.cpSync(debs, path.join(dir, '.cache', 'musl', 'debs'), { recursive: true, filter: (f) => !f.endsWith('.log') });
  }
  return dir;
}
function chownAll(dir, uid, gid) {
  fs.chownSync(dir, uid, gid);
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) chownAll(full, uid, gid);
    else fs.lchownSync(full, uid, gid);
  }
}
// Files under `dir` not owned by `uid`.
function foreign(dir, uid, found = []) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (fs.lstatSync(full).uid !== uid) found.push(full);
    if (entry.isDirectory()) foreign(full, uid, found);
  }
  return found;
}
// dpkg --verify's findings, one per line (files of installed packages that differ from what
// their package installed).
function dpkgVerify() {
  const r = spawnSync('dpkg', ['--verify'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.ok(!r.error, `dpkg --verify could not run: ${r.error?.message}`);
  return new Set(r.stdout.split('\n').filter(Boolean));
}

test('built as an unprivileged user through libgcc, it writes only in its cache and changes no package file', { timeout: 15 * 60_000 }, (t) => {
  if (user.why) return t.skip(`cannot run as an unprivileged user: ${user.why}`);
  const hasDpkg = which('dpkg') !== null;
  const before = hasDpkg ? dpkgVerify() : null;
  fs.chmodSync(tmp, 0o755);
  const dir = project('as-user');
  chownAll(dir, user.uid, user.gid);
  const [command, ...args] = [...user.prefix, 'bash', path.join(dir, 'scripts', 'musl-toolchain.sh'), 'x64'];
  const start = Date.now();
  const r = spawnSync(command, args, {
    cwd: dir,
    encoding: 'utf8',
    env: { ...process.env, HOME: dir, CS_MUSL_STOP_AFTER: 'libgcc' },
  });
  assert.equal(r.status, 0, `the toolchain build failed as uid ${user.uid}:\n${r.stdout}${r.stderr}`);
  for (const stage of ['configuring GCC', 'building the driver', 'building libgcc', 'stopped after libgcc']) {
    assert.match(r.stdout, new RegExp(`^musl-toolchain: ${triple}: ${stage}`, 'm'));
  }
  // The heartbeat: a line at least every minute, whatever the stage.
  const minutes = Math.max(0, Math.floor((Date.now() - start - 5_000) / 60_000));
  const beats = r.stdout.match(new RegExp(`^musl-toolchain: ${triple}: still .+ \\(\\d+ min in this stage, \\d+ min in all\\)$`, 'gm')) ?? [];
  assert.ok(beats.length >= minutes, `${beats.length} heartbeat lines in ${minutes} min:\n${r.stdout}`);
  const build = path.join(dir, '.cache', 'musl', `${triple}.work`, 'build');
  // What the libgcc build wrote into GCC's headers is in the cache's copy of them.
  assert.ok(fs.existsSync(path.join(build, triple, 'libgcc', 'libgcc.a')), 'no libgcc.a was built');
  const unwind = path.join(build, 'gcc', 'include', 'unwind.h');
  assert.ok(fs.lstatSync(unwind).isFile(), `${unwind} is no file of the cache's own`);
  assert.deepEqual(foreign(dir, user.uid), [], `files not of uid ${user.uid}`);
  if (!hasDpkg) return t.diagnostic('no dpkg here: the installed packages were not verified');
  const changed = [...dpkgVerify()].filter((line) => !before.has(line));
  assert.deepEqual(changed, [], 'dpkg --verify finds files of installed packages changed');
});

test('a failing step prints the last lines of its tool\'s log, naming the stage and the log', { timeout: 10 * 60_000 }, () => {
  const dir = project('failing');
  // A make that fails at once: the first make step, building the driver, stops there.
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'make'), '#!/bin/sh\necho "make: *** [all] Error 2 (a stand-in that fails)" >&2\nexit 2\n', { mode: 0o755 });
  const r = spawnSync('bash', [path.join(dir, 'scripts', 'musl-toolchain.sh'), 'x64'], {
    cwd: dir,
    encoding: 'utf8',
    env: { ...process.env, PATH: `${bin}${path.delimiter}${process.env.PATH}` },
  });
  assert.equal(r.status, 1, `${r.stdout}${r.stderr}`);
  const log = path.join(dir, '.cache', 'musl', `${triple}.work`, 'make-host.log');
  assert.equal(
    r.stderr,
    `musl-toolchain: ${triple}: building the driver failed: make exited non-zero (in ${path.join(dir, '.cache', 'musl', `${triple}.work`, 'build')}); ` +
      `the last lines of ${log}:\n  make: *** [all] Error 2 (a stand-in that fails)\n`,
  );
});
