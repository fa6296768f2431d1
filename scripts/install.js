#!/usr/bin/env node
// The package's install step. Silent when a prebuilt binary (or an earlier build) loads here.
// Where none does and the package ships its WebAssembly build (consensus_shuffle.wasm, which the
// main entry then falls back to), nothing is compiled: one line says that build will serve and how
// to compile instead. Otherwise (a checkout of the sources, which ships no .wasm) one line says why
// the module is compiled, then CMake builds it from the sources; a machine that cannot compile gets
// one line first naming what is missing.
//   CONSENSUS_SHUFFLE_WASM=0 (the main entry's setting, read as it reads it: no fallback): compile
//     where no prebuild fits, as before the WebAssembly build.
//   CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE=1, or npm install --build-from-source
//     (npm_config_build_from_source): compile even where a prebuild or the WebAssembly build loads.
//   CONSENSUS_SHUFFLE_SKIP_INSTALL=1: do nothing (for images that bring their own build).
// Each setting is read as scripts/lib/settings.js says: true, 1, yes, on, or a list of package
// names that includes this one. Before compiling it checks CMake's version and that the compiler
// builds C++20 (scripts/lib/toolchain.js), naming what is missing or too old.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseOptions } = require('./lib/args');
const { root } = require('./lib/paths');
const { build } = require('./lib/run');
const { buildFromSource, skipInstall } = require('./lib/settings');
const { toolchainProblems } = require('./lib/toolchain');

const name = 'consensus-shuffle';
const say = (line) => console.error(`${name}: ${line}`);

// The platform as the prebuilds' folders name it, with the C library on Linux.
function platform() {
  const base = `${process.platform}-${process.arch}`;
  if (process.platform !== 'linux') return base;
  const glibc = process.report?.getReport?.()?.header?.glibcVersionRuntime;
  return glibc ? base : `${base} (musl)`;
}

// Whether a build or prebuild of this package loads in this runtime: tried in a child process, so
// that a binary that does not fit cannot disturb the install. Returns null or the reason it failed.
function loadFailure() {
  const probe = `require('node-gyp-build')(${JSON.stringify(root)})`;
  const r = spawnSync(process.execPath, ['-e', probe], { cwd: root, encoding: 'utf8' });
  if (r.status === 0) return null;
  const text = `${r.stderr ?? ''}`;
  if (/No native build was found/.test(text)) return `no prebuilt binary for ${platform()}`;
  const first = text.split('\n').find((l) => /Error/.test(l)) ?? text.trim().split('\n')[0] ?? `exit ${r.status}`;
  return `the prebuilt binary does not load (${first.trim()})`;
}

// Whether the shipped WebAssembly build loads in this runtime, tried in a child as above. Only the
// file the package ships counts: a checkout's own build-wasm/ is no reason to skip compiling. With
// CONSENSUS_SHUFFLE_WASM=0 the main entry will not fall back to it, so it serves nobody.
function wasmServes() {
  if (process.env.CONSENSUS_SHUFFLE_WASM === '0') return false;
  if (!fs.existsSync(path.join(root, 'consensus_shuffle.wasm'))) return false;
  const probe = `require(${JSON.stringify(path.join(root, 'wasm.js'))})`;
  return spawnSync(process.execPath, ['-e', probe], { cwd: root, encoding: 'utf8' }).status === 0;
}

function main() {
  parseOptions({ name: 'install.js', usage: 'node scripts/install.js (no options; npm runs it when the package is installed)' }, {});
  if (skipInstall()) return 0;
  let why;
  const asked = buildFromSource();
  if (asked) {
    why = `compiling from source, as ${asked} asks`;
  } else {
    const failure = loadFailure();
    if (!failure) return 0;
    if (wasmServes()) {
      say(`${failure}; the WebAssembly build will serve (slower than a native one). To compile instead: \`CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE=1 npm rebuild ${name}\` (needs CMake 3.18+ and a C++20 compiler).`);
      return 0;
    }
    why = `${failure}; compiling from source`;
  }
  if (process.platform === 'win32') {
    say(`${why} is not supported on Windows (the module uses GCC and Clang vector extensions; the win32-x64 prebuild is made with MinGW-w64 from Linux).`);
    return 1;
  }
  const problems = toolchainProblems();
  if (problems.length) {
    const how = process.platform === 'darwin' ? ' (on macOS: `xcode-select --install`, then `brew install cmake` or CMake from cmake.org)' : '';
    say(`${why} needs ${problems.join(' and ')}. Install them${how} and run \`npm rebuild ${name}\`; prebuilt binaries exist for linux-x64 and linux-arm64 (glibc and musl), win32-x64 and, in releases, darwin-x64 and darwin-arm64.`);
    return 1;
  }
  say(`${why} (CMake, Release).`);
  const r = build([]);
  if (!r.ok) {
    say(`the build failed (exit ${r.status ?? r.signal}); the lines above say why.`);
    return 1;
  }
  return 0;
}

process.exitCode = main();
