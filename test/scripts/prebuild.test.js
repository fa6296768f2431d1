'use strict';
// A prebuild that fails says why where it is asked for: its result line carries the last 30 lines
// of what the failing tool printed (before, only "scripts/musl-toolchain.sh x64 failed"), and the
// tool's progress shows as it comes, after the line that says the prebuild started. Run in a copy
// of the build inputs whose musl toolchain script is a stand-in that fails at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TARGETS, lacking } = require('../../scripts/lib/prebuild');

const root = path.resolve(__dirname, '../..');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-prebuild-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

test('a failing musl toolchain puts its last 30 lines of stderr in the prebuild\'s result line', (t) => {
  const target = TARGETS.find((x) => x.name === 'linux-x64-musl');
  // Where tools are lacking the prebuild stops before the toolchain (and as root would install them).
  const lack = lacking(target);
  if (lack.length) return t.skip(`lacking ${lack.map(([tool]) => tool).join(', ')}`);
  for (const rel of ['scripts', 'src', 'cmake', 'CMakeLists.txt']) fs.cpSync(path.join(root, rel), path.join(tmp, rel), { recursive: true });
  fs.writeFileSync(
    path.join(tmp, 'scripts', 'musl-toolchain.sh'),
    'echo "musl-toolchain: a stage of the stand-in"\nfor i in $(seq 1 40); do echo "cause line $i" >&2; done\nexit 1\n',
  );
  const env = { ...process.env };
  delete env.CS_RESULTS;
  const r = spawnSync(process.execPath, [path.join(tmp, 'scripts', 'prebuild-all.js'), 'linux-x64-musl'], { cwd: tmp, encoding: 'utf8', env });
  assert.equal(r.status, 1, `${r.stdout}${r.stderr}`);
  const lines = r.stdout.trimEnd().split('\n');
  assert.equal(lines[0], 'prebuild linux-x64-musl: building (1 of 1)');
  assert.equal(lines[1], 'musl-toolchain: a stage of the stand-in');
  assert.equal(lines[2], 'prebuild linux-x64-musl: FAILED (scripts/musl-toolchain.sh x64 failed:');
  assert.deepEqual(lines.slice(3, 33), Array.from({ length: 30 }, (_, i) => `  cause line ${i + 11}${i === 29 ? ')' : ''}`));
  assert.equal(lines.length, 33, r.stdout);
});
