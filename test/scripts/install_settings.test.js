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

// The install script itself, in a package folder of its own (the scripts and package.json copied,
// the dependencies linked) with nothing on PATH but node and no binary it may load: each setting's
// effect shows in what it prints before it would compile. The folder ships a WebAssembly loader
// or not, as the case says: a stand-in wasm.js that loads, or one that throws as a runtime with no
// WebAssembly would (the real file's loading is test/pack's and test/wasm's).
// Under qemu-user the script's load check starts Node.js again, which the emulator cannot: the
// settings are the same on every platform, so the native runs check them.
const skip = (process.platform === 'win32' && 'the install step does not compile on Windows') ||
  (process.env.CS_TEST_EMULATED === '1' && 'the install script starts Node.js again, which the emulator cannot');
test('the install script reads each setting through that reader, and lets a shipped WebAssembly build serve', { skip }, (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-settings-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const bin = path.join(tmp, 'bin');
  const nowhere = path.join(tmp, 'nowhere');
  fs.mkdirSync(bin);
  fs.mkdirSync(nowhere);
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  const loaders = {
    none: null,
    loads: "'use strict';\nmodule.exports = {};\n",
    throws: "'use strict';\nthrow new WebAssembly.CompileError('no WebAssembly in this runtime');\n",
  };
  const packages = {};
  for (const [kind, loader] of Object.entries(loaders)) {
    const pkg = path.join(tmp, `pkg-${kind}`);
    fs.mkdirSync(path.join(pkg, 'scripts'), { recursive: true });
    fs.cpSync(path.join(root, 'scripts', 'lib'), path.join(pkg, 'scripts', 'lib'), { recursive: true });
    fs.copyFileSync(path.join(root, 'scripts', 'install.js'), path.join(pkg, 'scripts', 'install.js'));
    fs.copyFileSync(path.join(root, 'package.json'), path.join(pkg, 'package.json'));
    fs.symlinkSync(path.join(root, 'node_modules'), path.join(pkg, 'node_modules'), 'dir');
    if (loader !== null) {
      fs.writeFileSync(path.join(pkg, 'wasm.js'), loader);
      fs.writeFileSync(path.join(pkg, 'consensus_shuffle.wasm'), '\0asm\x01\0\0\0');
    }
    packages[kind] = pkg;
  }
  // A checkout's own WebAssembly build is no shipped one: the install still compiles there.
  fs.mkdirSync(path.join(packages.none, 'build-wasm', 'Release'), { recursive: true });
  fs.writeFileSync(path.join(packages.none, 'build-wasm', 'Release', 'consensus_shuffle.wasm'), '\0asm\x01\0\0\0');
  fs.writeFileSync(path.join(packages.none, 'wasm.js'), loaders.loads);
  const install = (kind, env) => {
    const r = spawnSync(process.execPath, [path.join(packages[kind], 'scripts', 'install.js')], {
      cwd: packages[kind],
      encoding: 'utf8',
      timeout: 60_000,
      env: { PATH: bin, CONSENSUS_SHUFFLE_PREBUILD: nowhere, ...env },
    });
    return { status: r.status, lines: `${r.stdout}${r.stderr}`.trim().split('\n').filter(Boolean) };
  };
  const needsCMake = (why) => new RegExp(`^consensus-shuffle: ${why} needs CMake`);
  const wasmServes =
    /^consensus-shuffle: no prebuilt binary for \S+; the WebAssembly build will serve \(slower than a native one\)\. To compile instead: `CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE=1 npm rebuild consensus-shuffle` \(needs CMake 3\.18\+ and a C\+\+20 compiler\)\.$/;
  const cases = [
    // [package folder, environment, exit status, the one line (null: nothing printed)]
    ['none', { CONSENSUS_SHUFFLE_SKIP_INSTALL: ' Yes ' }, 0, null],
    ['loads', { CONSENSUS_SHUFFLE_SKIP_INSTALL: 'consensus-shuffle@0.1.0' }, 0, null],
    ['none', { CONSENSUS_SHUFFLE_SKIP_INSTALL: '0 ', CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE: '1' }, 1, needsCMake('compiling from source, as CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE asks')],
    ['none', { CONSENSUS_SHUFFLE_SKIP_INSTALL: ' ', npm_config_build_from_source: 'CONSENSUS-SHUFFLE' }, 1, needsCMake('compiling from source, as --build-from-source asks')],
    ['none', { npm_config_build_from_source: 'sharp', CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE: 'off' }, 1, needsCMake('no prebuilt binary for \\S+; compiling from source')],
    // Where the WebAssembly build loads, nothing is compiled unless a setting asks.
    ['loads', {}, 0, wasmServes],
    ['loads', { npm_config_build_from_source: 'sharp', CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE: 'no' }, 0, wasmServes],
    ['loads', { CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE: '1' }, 1, needsCMake('compiling from source, as CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE asks')],
    ['loads', { npm_config_build_from_source: 'true' }, 1, needsCMake('compiling from source, as --build-from-source asks')],
    // A shipped build that does not load here, or that the main entry is told not to fall back
    // to, is no reason to skip compiling.
    ['throws', {}, 1, needsCMake('no prebuilt binary for \\S+; compiling from source')],
    ['loads', { CONSENSUS_SHUFFLE_WASM: '0' }, 1, needsCMake('no prebuilt binary for \\S+; compiling from source')],
  ];
  for (const [kind, env, status, line] of cases) {
    const what = `${kind}: ${JSON.stringify(env)}`;
    const r = install(kind, env);
    assert.equal(r.status, status, `${what}:\n${r.lines.join('\n')}`);
    if (line === null) assert.deepEqual(r.lines, [], what);
    else {
      assert.equal(r.lines.length, 1, `${what}:\n${r.lines.join('\n')}`);
      assert.match(r.lines[0], line, what);
    }
  }
});
