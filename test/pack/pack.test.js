'use strict';
// The package as published: `npm pack` ships the prebuilt binaries, the sources and the build
// files; the tarball installs into an empty folder offline and loads from `require` and `import`,
// from the prebuild where one fits (no compiler on PATH) and compiled from the shipped sources
// where none does. Needs the prebuilds: `npm run test:pack` makes them first.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '../..');
const prebuilds = ['linux-x64', 'linux-arm64'].map((dir) => `prebuilds/${dir}/consensus-shuffle.glibc.node`);
const expected = '6,4,8,5,3,1,9,2,7,0';
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-pack-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

function which(name, pathList = process.env.PATH ?? '') {
  for (const dir of pathList.split(path.delimiter)) {
    const file = path.join(dir || '.', name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {}
  }
  return null;
}

function pack() {
  for (const file of prebuilds) assert.ok(fs.existsSync(path.join(root, file)), `${file} is missing: run npm run prebuild:all`);
  const out = execFileSync('npm', ['pack', '--json', '--pack-destination', tmp], { cwd: root, encoding: 'utf8' });
  const [info] = JSON.parse(out);
  return { tarball: path.join(tmp, info.filename), files: info.files.map((f) => f.path) };
}
const packed = pack();

// The offline install needs the dependencies' metadata in npm's cache, which `npm ci` from a
// lockfile does not always leave there (it can infer the tarballs' addresses); this fetches both.
function cacheDependencies() {
  const { dependencies = {} } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const wanted = Object.entries(dependencies).map(([name, version]) => `${name}@${version}`);
  if (wanted.length) execFileSync('npm', ['cache', 'add', ...wanted], { cwd: root, stdio: 'ignore' });
}
cacheDependencies();

// A folder holding only `node`, `npm` and the `sh` that npm runs scripts with, to serve as the whole PATH.
const bin = path.join(tmp, 'bin');
fs.mkdirSync(bin);
fs.symlinkSync(fs.realpathSync(which('sh')), path.join(bin, 'sh'));
fs.symlinkSync(process.execPath, path.join(bin, 'node'));
fs.symlinkSync(fs.realpathSync(which('npm')), path.join(bin, 'npm'));

// Installs the tarball into a new empty project; returns its folder.
function install(name, pathList, env = {}) {
  const app = path.join(tmp, name);
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true }));
  const r = spawnSync(path.join(bin, 'npm'), ['install', '--offline', '--ignore-scripts=false', '--no-audit', '--no-fund', packed.tarball], {
    cwd: app,
    encoding: 'utf8',
    env: { PATH: pathList, HOME: os.homedir(), ...(process.env.npm_config_cache && { npm_config_cache: process.env.npm_config_cache }), ...env },
  });
  assert.equal(r.status, 0, `npm install failed:\n${r.stdout}\n${r.stderr}`);
  return app;
}

// The worked example through both entries, run in the project's own folder.
function assertLoads(app, pathList) {
  const run = (args) =>
    execFileSync(path.join(bin, 'node'), args, { cwd: app, encoding: 'utf8', env: { PATH: pathList } }).trim();
  const use = 'shuffleList(Uint32Array.from({ length: 10 }, (_, i) => i), new Uint8Array(32), 10).join()';
  assert.equal(run(['-e', `console.log(require('consensus-shuffle').${use})`]), expected, 'require');
  assert.equal(
    run(['--input-type=module', '-e', `import { shuffleList } from 'consensus-shuffle'; console.log(${use})`]),
    expected,
    'import',
  );
  return run(['-e', "console.log(require('node-gyp-build').path(require('node:path').dirname(require.resolve('consensus-shuffle/package.json'))))"]);
}

test('the tarball ships the prebuilds, the sources and the build files, and no tests or build outputs', () => {
  const files = new Set(packed.files);
  const tracked = execFileSync('git', ['ls-files', 'src', 'cmake'], { cwd: root, encoding: 'utf8' }).split('\n').filter(Boolean);
  for (const file of [...prebuilds, ...tracked, 'CMakeLists.txt', 'scripts/build.js', 'package.json', 'index.js', 'index.mjs', 'index.d.ts']) {
    assert.ok(files.has(file), `${file} is not in the tarball`);
  }
  const stray = packed.files.filter((f) => /^(test|bench|build|build-[^/]*|\.cache|node_modules|\.ci)\//.test(f));
  assert.deepEqual(stray, []);
});

test('installed offline with only node, npm and sh on PATH, the prebuild loads and nothing is compiled', () => {
  for (const tool of ['cmake', 'c++', 'g++', 'cc', 'make']) assert.equal(which(tool, bin), null, `${tool} is on the bare PATH`);
  const app = install('with-prebuild', bin);
  const pkg = path.join(app, 'node_modules', 'consensus-shuffle');
  assert.equal(fs.existsSync(path.join(pkg, 'build')), false, 'the install compiled');
  assert.equal(assertLoads(app, bin), fs.realpathSync(path.join(pkg, 'prebuilds', 'linux-x64', 'consensus-shuffle.glibc.node')));
});

test('where no prebuild fits, the install compiles the shipped sources', { skip: !which('cmake') && 'no cmake' }, () => {
  // For the install only, node-gyp-build looks for builds and prebuilds in an empty folder.
  const nowhere = fs.mkdtempSync(path.join(tmp, 'no-prebuilds-'));
  const app = install('from-source', process.env.PATH, { CONSENSUS_SHUFFLE_PREBUILD: nowhere });
  const pkg = path.join(app, 'node_modules', 'consensus-shuffle');
  assert.equal(assertLoads(app, bin), path.join(fs.realpathSync(pkg), 'build', 'Release', 'consensus_shuffle.node'));
});
