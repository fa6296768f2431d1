'use strict';
// The install step's settings (CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE, npm_config_build_from_source,
// CONSENSUS_SHUFFLE_SKIP_INSTALL) are read one way: true, 1, yes, on in any case with blanks
// trimmed, or a list of package names naming this one, with or without a version. Before, the npm
// config ignored `yes`, `on`, ` true`, `CONSENSUS-SHUFFLE` and `consensus-shuffle@0.1.0`, and the
// skip setting took `" "` and `"0 "` as on.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { settingOn, buildFromSource } = require('../../scripts/lib/settings');

const root = path.resolve(__dirname, '../..');

const on = [
  'true', 'TRUE', ' true', '1', ' 1\n', 'yes', 'Yes ', 'on', 'ON',
  'consensus-shuffle', 'CONSENSUS-SHUFFLE', 'consensus-shuffle@0.1.0', 'Consensus-Shuffle@^0.1',
  'sharp,consensus-shuffle', 'sharp, consensus-shuffle@0.1.0', 'sharp consensus-shuffle', ' ,consensus-shuffle, ',
];
const off = [
  undefined, '', ' ', '\t\n', '0', '0 ', 'false', ' FALSE', 'no', 'off', '2', 'maybe',
  'sharp', 'sharp,bcrypto', 'consensus', 'consensus-shuffle-extra', 'consensus-shuffle-extra@0.1.0',
  '@scope/consensus-shuffle', 'consensus-shuffle0', 'yes please',
];

test('a setting is on for true, 1, yes, on and for lists naming the package, and off otherwise', () => {
  for (const value of on) assert.equal(settingOn(value), true, JSON.stringify(value));
  for (const value of off) assert.equal(settingOn(value), false, JSON.stringify(value));
});

test('the package setting is the one named first when both ask to compile', () => {
  const cases = [
    [{}, null],
    [{ npm_config_build_from_source: ' on ' }, '--build-from-source'],
    [{ npm_config_build_from_source: 'sharp' }, null],
    [{ CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE: '1' }, 'CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE'],
    [{ CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE: 'yes', npm_config_build_from_source: 'true' }, 'CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE'],
    [{ CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE: '0', npm_config_build_from_source: 'consensus-shuffle' }, '--build-from-source'],
  ];
  for (const [env, expected] of cases) assert.equal(buildFromSource(env), expected, JSON.stringify(env));
});

// The install script itself, with nothing on PATH but node and no binary it may load: each
// setting's effect shows in what it prints before it would compile.
// Under qemu-user the script's load check starts Node.js again, which the emulator cannot: the
// settings are the same on every platform, so the native runs check them.
const skip = (process.platform === 'win32' && 'the install step does not compile on Windows') ||
  (process.env.CS_TEST_EMULATED === '1' && 'the install script starts Node.js again, which the emulator cannot');
test('the install script reads each setting through that reader', { skip }, (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-settings-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const bin = path.join(tmp, 'bin');
  const nowhere = path.join(tmp, 'nowhere');
  fs.mkdirSync(bin);
  fs.mkdirSync(nowhere);
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  const install = (env) => {
    const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'install.js')], {
      cwd: root,
      encoding: 'utf8',
      timeout: 60_000,
      env: { PATH: bin, CONSENSUS_SHUFFLE_PREBUILD: nowhere, ...env },
    });
    return { status: r.status, lines: `${r.stdout}${r.stderr}`.trim().split('\n').filter(Boolean) };
  };
  const cases = [
    // [environment, exit status, the one line (null: nothing printed)]
    [{ CONSENSUS_SHUFFLE_SKIP_INSTALL: ' Yes ' }, 0, null],
    [{ CONSENSUS_SHUFFLE_SKIP_INSTALL: 'consensus-shuffle@0.1.0' }, 0, null],
    [{ CONSENSUS_SHUFFLE_SKIP_INSTALL: '0 ', CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE: '1' }, 1, /^consensus-shuffle: compiling from source, as CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE asks needs CMake/],
    [{ CONSENSUS_SHUFFLE_SKIP_INSTALL: ' ', npm_config_build_from_source: 'CONSENSUS-SHUFFLE' }, 1, /^consensus-shuffle: compiling from source, as --build-from-source asks needs CMake/],
    [{ npm_config_build_from_source: 'sharp', CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE: 'off' }, 1, /^consensus-shuffle: no prebuilt binary for \S+; compiling from source needs CMake/],
  ];
  for (const [env, status, line] of cases) {
    const r = install(env);
    assert.equal(r.status, status, `${JSON.stringify(env)}:\n${r.lines.join('\n')}`);
    if (line === null) assert.deepEqual(r.lines, [], JSON.stringify(env));
    else {
      assert.equal(r.lines.length, 1, `${JSON.stringify(env)}:\n${r.lines.join('\n')}`);
      assert.match(r.lines[0], line, JSON.stringify(env));
    }
  }
});
