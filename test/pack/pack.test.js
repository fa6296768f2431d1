'use strict';
// The package as published: `npm pack` ships every prebuilt binary, the sources and the build files
// (or refuses to pack), and the tarball installs into an empty project offline: from the prebuild
// with no compiler on PATH, quietly; where no prebuild fits, with one line saying the WebAssembly
// build serves, compiling nothing; compiled from the shipped sources where a setting asks; failing
// with one clear line where it must compile and cannot.
// `npm run test:pack` makes the prebuilds first (prepack would make them too).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { checkSums } = require('../../scripts/lib/checksums');
const { REQUIRED } = require('../../scripts/lib/prebuild');
const { which } = require('../../scripts/lib/which');

const root = path.resolve(__dirname, '../..');
// The binaries every pack holds; the darwin ones, made on a Mac, only when present.
const prebuilds = REQUIRED.map((t) => t.file);
const expected = '6,4,8,5,3,1,9,2,7,0';
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-pack-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));


// A folder holding only `node`, `npm` and the `sh` that npm runs scripts with, to serve as the whole PATH.
const bin = path.join(tmp, 'bin');
fs.mkdirSync(bin);
fs.symlinkSync(fs.realpathSync(which('sh')), path.join(bin, 'sh'));
fs.symlinkSync(process.execPath, path.join(bin, 'node'));
fs.symlinkSync(fs.realpathSync(which('npm')), path.join(bin, 'npm'));
const cacheEnv = process.env.npm_config_cache ? { npm_config_cache: process.env.npm_config_cache } : {};
const bareEnv = (pathList, env = {}) => ({ PATH: pathList, HOME: os.homedir(), ...cacheEnv, ...env });

function pack() {
  const out = execFileSync('npm', ['pack', '--json', '--pack-destination', tmp], { cwd: root, encoding: 'utf8' });
  const [info] = JSON.parse(out);
  return { tarball: path.join(tmp, info.filename), files: info.files.map((f) => f.path) };
}
const packed = pack();

// The offline install needs the dependencies' metadata in npm's cache, which `npm ci` from a
// lockfile does not always leave there (it can infer the tarballs' addresses); this fetches both.
// Every package an install brings, the dependencies' own included (the lockfile's entries that
// are not development ones).
function cacheDependencies() {
  const { packages = {} } = JSON.parse(fs.readFileSync(path.join(root, 'package-lock.json'), 'utf8'));
  const wanted = Object.entries(packages)
    .filter(([where, p]) => where.startsWith('node_modules/') && !p.dev)
    .map(([where, p]) => `${where.slice(where.lastIndexOf('node_modules/') + 'node_modules/'.length)}@${p.version}`);
  if (wanted.length) execFileSync('npm', ['cache', 'add', ...wanted], { cwd: root, stdio: 'ignore' });
}
cacheDependencies();

// Installs the tarball into a new empty project, with the install script's output in the
// foreground; returns the project's folder and npm's result.
function install(name, pathList, env = {}) {
  const app = path.join(tmp, name);
  fs.mkdirSync(app);
  // npm 11.19 and later run a dependency's install script only where the project allows it, by the
  // spec it was installed from; older ones ignore the field.
  const allowScripts = { [`file:${packed.tarball}`]: true };
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true, allowScripts }));
  const r = spawnSync(
    path.join(bin, 'npm'),
    ['install', '--offline', '--foreground-scripts', '--ignore-scripts=false', '--no-audit', '--no-fund', packed.tarball],
    { cwd: app, encoding: 'utf8', env: bareEnv(pathList, env) },
  );
  return { app, pkg: path.join(app, 'node_modules', 'consensus-shuffle'), status: r.status, output: `${r.stdout}${r.stderr}` };
}

function installed(name, pathList, env) {
  const r = install(name, pathList, env);
  assert.equal(r.status, 0, `npm install failed:\n${r.output}`);
  return r;
}

// The worked example through both entries, run in the project's own folder; returns the path of
// the binary that loads.
function assertLoads(app) {
  const run = (args) => execFileSync(path.join(bin, 'node'), args, { cwd: app, encoding: 'utf8', env: { PATH: bin } }).trim();
  const use = 'shuffleList(Uint32Array.from({ length: 10 }, (_, i) => i), new Uint8Array(32), 10).join()';
  assert.equal(run(['-e', `console.log(require('consensus-shuffle').${use})`]), expected, 'require');
  assert.equal(
    run(['--input-type=module', '-e', `import { shuffleList } from 'consensus-shuffle'; console.log(${use})`]),
    expected,
    'import',
  );
  return run(['-e', "console.log(require('node-gyp-build').path(require('node:path').dirname(require.resolve('consensus-shuffle/package.json'))))"]);
}

const builtModule = (pkg) => path.join(fs.realpathSync(pkg), 'build', 'Release', 'consensus_shuffle.node');

test('the tarball ships every prebuild, the sources and the build files, and no tests, build outputs or commands', () => {
  const files = new Set(packed.files);
  const tracked = execFileSync('git', ['ls-files', 'src', 'cmake'], { cwd: root, encoding: 'utf8' }).split('\n').filter(Boolean);
  const wanted = [...prebuilds, 'prebuilds/SHA256SUMS', ...tracked, 'CMakeLists.txt', 'scripts/build.js', 'scripts/install.js', 'package.json'];
  const entries = ['index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'wasm.js', 'wasm.mjs', 'wasm.d.ts', 'wasm.d.mts', 'wasm-browser.mjs', 'lib/wasi-shim.js'];
  for (const file of [...wanted, ...entries, 'consensus_shuffle.wasm', 'LICENSE', 'README.md', 'CHANGELOG.md']) {
    assert.ok(files.has(file), `${file} is not in the tarball`);
  }
  const stray = packed.files.filter((f) => /^(test|bench|bin|build|build-[^/]*|\.cache|node_modules|\.ci)\//.test(f));
  assert.deepEqual(stray, []);
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  assert.equal(manifest.bin, undefined, 'the package installs no command');
});

test('pack refuses, naming each missing prebuild, when it cannot build them', () => {
  // A copy of the package's build inputs with no prebuilds, packed with no CMake or compiler.
  const copy = path.join(tmp, 'no-prebuilds');
  for (const rel of ['package.json', 'CMakeLists.txt', 'src', 'cmake', 'scripts', 'index.js', 'index.mjs', 'index.d.ts', 'index.d.mts']) {
    fs.cpSync(path.join(root, rel), path.join(copy, rel), { recursive: true });
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(copy, 'node_modules'));
  const r = spawnSync(path.join(bin, 'npm'), ['pack', '--dry-run'], { cwd: copy, encoding: 'utf8', env: bareEnv(bin) });
  assert.notEqual(r.status, 0, 'npm pack went ahead without the prebuilds');
  const output = `${r.stdout}${r.stderr}`;
  assert.match(output, new RegExp(`refusing to pack: ${prebuilds.length} of ${prebuilds.length} prebuilt binaries missing`));
  for (const file of prebuilds) assert.match(output, new RegExp(`${file.replace(/[.+]/g, '\\$&')} \\([^)]+\\): missing cmake`));
});

test('installed offline with only node, npm and sh on PATH, the prebuild loads, nothing is compiled and nothing is printed', () => {
  for (const tool of ['cmake', 'c++', 'g++', 'cc', 'make']) assert.equal(which(tool, bin), null, `${tool} is on the bare PATH`);
  const { app, pkg, output } = installed('with-prebuild', bin);
  assert.equal(fs.existsSync(path.join(pkg, 'build')), false, 'the install compiled');
  assert.doesNotMatch(output, /consensus-shuffle:|No native build|Error/);
  assert.equal(assertLoads(app), fs.realpathSync(path.join(pkg, 'prebuilds', 'linux-x64', 'consensus-shuffle.glibc.node')));
  // The digests shipped are those of the binaries shipped, every one of them.
  assert.deepEqual(checkSums(path.join(pkg, 'prebuilds')), { checked: prebuilds.length, problems: [] });
  assert.equal(fs.existsSync(path.join(app, 'node_modules', '.bin', 'consensus-shuffle-demo')), false);
});

// The one line the install prints where no prebuild fits and the shipped WebAssembly build serves.
const wasmLine =
  /^consensus-shuffle: no prebuilt binary for linux-x64; the WebAssembly build will serve \(slower than a native one\)\. To compile instead: `CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE=1 npm rebuild consensus-shuffle` \(needs CMake 3\.18\+ and a C\+\+20 compiler\)\.$/;
const ourLines = (output) => output.split('\n').filter((l) => l.includes('consensus-shuffle:'));

test('with no prebuild that fits and no compiler, the install compiles nothing and says once that the WebAssembly build serves', () => {
  const nowhere = fs.mkdtempSync(path.join(tmp, 'no-prebuilds-'));
  const { app, pkg, output } = installed('wasm-serves', bin, { CONSENSUS_SHUFFLE_PREBUILD: nowhere });
  const ours = ourLines(output);
  assert.equal(ours.length, 1, output);
  assert.match(ours[0], wasmLine);
  assert.doesNotMatch(output, /No native build was found|\n\s+at /);
  assert.equal(fs.existsSync(path.join(pkg, 'build')), false, 'the install compiled');
  // The main entry, finding no binary for the platform either, loads the WebAssembly build.
  const run = (args) =>
    execFileSync(path.join(bin, 'node'), args, { cwd: app, encoding: 'utf8', env: { PATH: bin, CONSENSUS_SHUFFLE_PREBUILD: nowhere } }).trim();
  const use = 'cpu + " " + shuffleList(Uint32Array.from({ length: 10 }, (_, i) => i), new Uint8Array(32), 10).join()';
  assert.equal(run(['-e', `const { cpu, shuffleList } = require('consensus-shuffle'); console.log(${use})`]), `wasm_simd128 ${expected}`);
  assert.equal(run(['--input-type=module', '-e', `import { cpu, shuffleList } from 'consensus-shuffle'; console.log(${use})`]), `wasm_simd128 ${expected}`);
});

test('asked to compile with no compiler, the install fails with one line first that says why', () => {
  const nowhere = fs.mkdtempSync(path.join(tmp, 'no-prebuilds-'));
  const r = install('no-compiler', bin, { CONSENSUS_SHUFFLE_PREBUILD: nowhere, CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE: '1' });
  assert.notEqual(r.status, 0);
  const ours = ourLines(r.output);
  assert.equal(ours.length, 1, r.output);
  assert.match(
    ours[0],
    /compiling from source, as CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE asks needs CMake 3\.18\+ \(cmake, not found on PATH\) and a C\+\+20 compiler \([^)]*not found on PATH\)/,
  );
  assert.doesNotMatch(r.output, /No native build was found|\n\s+at /);
});

test('CONSENSUS_SHUFFLE_SKIP_INSTALL makes the install step do nothing', () => {
  const nowhere = fs.mkdtempSync(path.join(tmp, 'no-prebuilds-'));
  const { pkg, output } = installed('skipped', bin, { CONSENSUS_SHUFFLE_PREBUILD: nowhere, CONSENSUS_SHUFFLE_SKIP_INSTALL: '1' });
  assert.equal(fs.existsSync(path.join(pkg, 'build')), false);
  assert.doesNotMatch(output, /consensus-shuffle:/);
});

test('where no prebuild fits, the command the install names compiles the shipped sources', { skip: !which('cmake') && 'no cmake' }, () => {
  // node-gyp-build looks for builds and prebuilds in an empty folder, at install and at rebuild.
  const nowhere = fs.mkdtempSync(path.join(tmp, 'no-prebuilds-'));
  const { app, pkg, output } = installed('from-source', process.env.PATH, { CONSENSUS_SHUFFLE_PREBUILD: nowhere });
  assert.match(ourLines(output)[0] ?? '', wasmLine);
  assert.equal(fs.existsSync(path.join(pkg, 'build')), false, 'the install compiled');
  const r = spawnSync(path.join(bin, 'npm'), ['rebuild', 'consensus-shuffle', '--foreground-scripts', '--ignore-scripts=false'], {
    cwd: app,
    encoding: 'utf8',
    env: bareEnv(process.env.PATH, { CONSENSUS_SHUFFLE_PREBUILD: nowhere, CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE: '1' }),
  });
  const rebuilt = `${r.stdout}${r.stderr}`;
  assert.equal(r.status, 0, rebuilt);
  assert.match(rebuilt, /consensus-shuffle: compiling from source, as CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE asks \(CMake, Release\)\./);
  assert.equal(assertLoads(app), builtModule(pkg));
});

test('npm_config_build_from_source=true compiles even where the prebuild loads', { skip: !which('cmake') && 'no cmake' }, () => {
  const { app, pkg, output } = installed('build-from-source', process.env.PATH, { npm_config_build_from_source: 'true' });
  assert.match(output, /consensus-shuffle: compiling from source, as --build-from-source asks/);
  assert.equal(assertLoads(app), builtModule(pkg));
});
