#!/usr/bin/env node
// Configures and builds the module with CMake (Release), using the Node-API headers from npm.
// Options: --tests (also the GoogleTest suites, the benchmarks and the test modules), --test-modules
// (only the modules the JavaScript suites load: test/binding/modules, test/fault-host), --sanitize (ASan + UBSan),
// --build-dir DIR (default build), --portable (the portable forms only: no SHA-2 instructions, no
// vector forms; --portable-sha is its former name), --toolchain FILE (a CMake
// toolchain file, for cross-builds), --prebuild (link as a shipped binary: see CS_PREBUILD),
// --shared-cxx-runtime (link libstdc++ dynamically), --fuzz (the libFuzzer targets with Clang, sanitizers on; default build dir build-fuzz).
// CS_WERROR=1 in the environment makes compiler warnings errors (CS_WERROR; .ci/run sets it).
'use strict';
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const os = require('node:os');

const root = path.resolve(__dirname, '..');
const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && args[i + 1] ? args[i + 1] : fallback;
};

function headersDir() {
  try {
    return path.dirname(require.resolve('node-api-headers/include/node_api.h', { paths: [root] }));
  } catch {
    console.error('consensus-shuffle: the node-api-headers package is missing; run `npm install` first.');
    process.exit(1);
  }
}

function run(cmd, cmdArgs) {
  const r = spawnSync(cmd, cmdArgs, { cwd: root, stdio: 'inherit' });
  if (r.error) {
    console.error(`consensus-shuffle: cannot run ${cmd} (${r.error.code}); install CMake 3.18+ and a C++20 compiler.`);
    process.exit(1);
  }
  if (r.status !== 0) process.exit(r.status ?? 1);
}

const fuzz = flag('--fuzz');
const buildDir = path.resolve(root, option('--build-dir', fuzz ? 'build-fuzz' : 'build'));
const configure = [
  '-S', root, '-B', buildDir,
  '-DCMAKE_BUILD_TYPE=Release',
  `-DNODE_API_HEADERS_DIR=${headersDir()}`,
  `-DCS_BUILD_TESTS=${flag('--tests') ? 'ON' : 'OFF'}`,
  `-DCS_BUILD_TEST_MODULES=${flag('--tests') || flag('--test-modules') ? 'ON' : 'OFF'}`,
  `-DCS_SANITIZE=${flag('--sanitize') ? 'ON' : 'OFF'}`,
  `-DCS_PORTABLE_ONLY=${flag('--portable') || flag('--portable-sha') ? 'ON' : 'OFF'}`,
  `-DCS_BUILD_FUZZERS=${fuzz ? 'ON' : 'OFF'}`,
  `-DCS_STATIC_CXX_RUNTIME=${flag('--shared-cxx-runtime') ? 'OFF' : 'ON'}`,
  `-DCS_PREBUILD=${flag('--prebuild') ? 'ON' : 'OFF'}`,
  `-DCS_WERROR=${process.env.CS_WERROR === '1' ? 'ON' : 'OFF'}`,
];
if (fuzz) configure.push('-DCMAKE_CXX_COMPILER=clang++');
const toolchain = option('--toolchain', '');
if (toolchain) configure.push(`-DCMAKE_TOOLCHAIN_FILE=${path.resolve(root, toolchain)}`);
run('cmake', configure);
run('cmake', ['--build', buildDir, '--parallel', String(Math.max(2, os.availableParallelism?.() ?? os.cpus().length))]);
