'use strict';
// Runtimes fetched as npm packages: Node.js for Linux and Windows, Bun and Deno, unpacked with
// `npm pack` into .cache/runtimes (outside node_modules: each runtime's package would shadow `node`
// in the project that installs it). test:runtimes, test:arm64 and test:prebuilds run them.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { cacheDir } = require('./paths');

const runtimesDir = path.join(cacheDir, 'runtimes');

// Pinned, so that a cached runtime stays valid and a run is repeatable; raise them by hand.
const NODE_VERSIONS = { 18: '18.20.8', 20: '20.20.2', 22: '22.24.0', 24: '24.24.0' };
const BUN_VERSION = '1.5.0';
const DENO_VERSION = '2.9.6';

const npmArch = (arch) => ({ x64: 'x64', arm64: 'arm64' })[arch] ?? arch;

function nodePackage(major, arch = os.arch()) {
  return { name: `node-linux-${npmArch(arch)}`, version: NODE_VERSIONS[major], bin: 'bin/node' };
}

function bunPackage() {
  // Bun's default x86-64 build needs AVX2; the baseline one runs anywhere.
  const avx2 = os.arch() !== 'x64' || /\bavx2\b/.test(readOr('/proc/cpuinfo', ''));
  const arch = os.arch() === 'arm64' ? 'aarch64' : 'x64';
  return { name: `@oven/bun-linux-${arch}${avx2 ? '' : '-baseline'}`, version: BUN_VERSION, bin: 'bin/bun' };
}

function denoPackage() {
  return { name: `@deno/linux-${os.arch() === 'arm64' ? 'arm64' : 'x64'}-glibc`, version: DENO_VERSION, bin: 'deno' };
}

function readOr(file, fallback) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return fallback;
  }
}

// Network failures of npm: the registry was not reached, which is no fault of the project.
const UNREACHABLE = /^(ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ESOCKETTIMEDOUT|ENETUNREACH|EHOSTUNREACH|ENOTCACHED|ERR_SOCKET_TIMEOUT|UND_ERR_CONNECT_TIMEOUT)$/;

class FetchError extends Error {
  constructor(message, unreachable) {
    super(message);
    this.unreachable = unreachable;
  }
}

const runtimeDir = ({ name, version }) => path.join(runtimesDir, `${name.replace(/^@/, '').replace(/\//g, '-')}-${version}`);

// The binary of a runtime fetched before, or null: for tests, which never fetch.
function cachedRuntime(pkg) {
  const binary = path.join(runtimeDir(pkg), pkg.bin);
  return fs.existsSync(binary) ? binary : null;
}

// Unpacks the package's tarball into .cache/runtimes/NAME-VERSION once; returns the binary's path.
function fetchRuntime({ name, version, bin }) {
  const dir = runtimeDir({ name, version });
  const binary = path.join(dir, bin);
  if (fs.existsSync(binary)) return binary;
  fs.mkdirSync(runtimesDir, { recursive: true });
  const work = fs.mkdtempSync(path.join(runtimesDir, '.fetch-'));
  try {
    const r = spawnSync('npm', ['pack', `${name}@${version}`, '--json', '--pack-destination', work], {
      cwd: work,
      encoding: 'utf8',
      maxBuffer: 64 << 20,
    });
    if (r.error) throw new FetchError(`cannot run npm (${r.error.code})`, false);
    if (r.status !== 0) {
      const code = /npm (?:error|ERR!) code (\S+)/.exec(r.stderr)?.[1] ?? '';
      const line = r.stderr.split('\n').find((l) => /npm (error|ERR!) (?!code)/.test(l)) ?? r.stderr.trim();
      const unreachable = UNREACHABLE.test(code) || /npm (error|ERR!) network/.test(r.stderr);
      throw new FetchError(`npm pack ${name}@${version} failed: ${code || 'no code'} ${line.replace(/^npm (error|ERR!) /, '')}`.trim(), unreachable);
    }
    const [{ filename }] = JSON.parse(r.stdout);
    const unpacked = path.join(work, 'unpacked');
    fs.mkdirSync(unpacked);
    const t = spawnSync('tar', ['-xzf', path.join(work, filename), '-C', unpacked, '--strip-components=1', `package/${bin}`], {
      encoding: 'utf8',
    });
    if (t.status !== 0) throw new FetchError(`cannot unpack ${filename}: ${(t.stderr || t.error?.code || '').trim()}`, false);
    fs.rmSync(dir, { recursive: true, force: true });
    fs.renameSync(unpacked, dir);
    return binary;
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// Node's TAP summary: "# pass N" and "# fail N".
function tapCounts(output) {
  const count = (name) => Number(new RegExp(`^# ${name} (\\d+)$`, 'm').exec(output)?.[1] ?? NaN);
  return { pass: count('pass'), fail: count('fail') };
}

module.exports = { NODE_VERSIONS, BUN_VERSION, DENO_VERSION, nodePackage, bunPackage, denoPackage, FetchError, cachedRuntime, fetchRuntime, tapCounts };
