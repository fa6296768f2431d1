#!/usr/bin/env node
// Configures and builds the module with CMake (Release), using the Node-API headers from npm.
// Options: --tests (also the GoogleTest suites, the benchmarks and the test modules), --test-modules
// (only the modules the JavaScript suites load: test/binding/modules, test/fault-host), --sanitize (ASan + UBSan),
// --build-dir DIR (default build), --portable (the portable forms only: no SHA-2 instructions, no
// vector forms; --portable-sha is its former name), --toolchain FILE (a CMake
// toolchain file, for cross-builds), --prebuild (link as a shipped binary: see CS_PREBUILD),
// --shared-cxx-runtime (link libstdc++ dynamically), --wasm (the WebAssembly module, portable and SIMD128 forms, with
// emnapi and cmake/wasm32-wasi.cmake; default build dir build-wasm), --fuzz (the libFuzzer targets with Clang, sanitizers on; default build dir build-fuzz).
// CS_WERROR=1 in the environment makes compiler warnings errors (CS_WERROR; .ci/run sets it).
// The package's install step runs it with no options; it needs scripts/lib/ beside it and nothing else.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { parseOptions } = require('./lib/args');
const { jobs } = require('./lib/jobs');
const { root } = require('./lib/paths');
const { run } = require('./lib/run');

const command = {
  name: 'build.js',
  usage:
    'node scripts/build.js [--tests] [--test-modules] [--sanitize] [--portable] [--fuzz] [--prebuild] ' +
    '[--shared-cxx-runtime] [--wasm] [--build-dir DIR] [--toolchain FILE]',
};
const { values: opt } = parseOptions(command, {
  tests: { type: 'boolean' },
  'test-modules': { type: 'boolean' },
  sanitize: { type: 'boolean' },
  portable: { type: 'boolean' },
  'portable-sha': { type: 'boolean' },
  fuzz: { type: 'boolean' },
  prebuild: { type: 'boolean' },
  'shared-cxx-runtime': { type: 'boolean' },
  'build-dir': { type: 'string' },
  toolchain: { type: 'string' },
  wasm: { type: 'boolean' },
});
const on = (flag) => (flag ? 'ON' : 'OFF');

function headersDir() {
  if (opt.wasm) return path.join(emnapiDir(), 'include', 'node');
  try {
    return path.dirname(require.resolve('node-api-headers/include/node_api.h', { paths: [root] }));
  } catch {
    console.error('consensus-shuffle: the node-api-headers package is missing; run `npm install` first.');
    process.exit(1);
  }
}

// The emnapi package: Node-API's headers and library for WebAssembly (a development dependency).
function emnapiDir() {
  try {
    return path.dirname(require.resolve('emnapi/package.json', { paths: [root] }));
  } catch {
    console.error('consensus-shuffle: the emnapi package is missing; run `npm install` first.');
    process.exit(1);
  }
}

function cmake(args) {
  const r = run('cmake', args);
  if (r.error) {
    console.error(`consensus-shuffle: cannot run cmake (${r.error.code}); install CMake 3.18+ and a C++20 compiler.`);
    process.exit(1);
  }
  if (r.status !== 0) process.exit(r.status ?? 1);
}

if (opt.wasm && (opt.tests || opt['test-modules'] || opt.sanitize || opt.fuzz || opt.prebuild || opt.toolchain)) {
  console.error('consensus-shuffle: --wasm builds the module alone; it takes none of --tests, --test-modules, --sanitize, --fuzz, --prebuild, --toolchain.');
  process.exit(2);
}
const buildDir = path.resolve(root, opt['build-dir'] || (opt.fuzz ? 'build-fuzz' : opt.wasm ? 'build-wasm' : 'build'));
const configure = [
  '-S', root, '-B', buildDir,
  '-DCMAKE_BUILD_TYPE=Release',
  `-DNODE_API_HEADERS_DIR=${headersDir()}`,
  `-DCS_BUILD_TESTS=${on(opt.tests)}`,
  `-DCS_BUILD_TEST_MODULES=${on(opt.tests || opt['test-modules'])}`,
  `-DCS_SANITIZE=${on(opt.sanitize)}`,
  `-DCS_PORTABLE_ONLY=${on(opt.portable || opt['portable-sha'])}`,
  `-DCS_BUILD_FUZZERS=${on(opt.fuzz)}`,
  `-DCS_STATIC_CXX_RUNTIME=${on(!opt['shared-cxx-runtime'])}`,
  `-DCS_PREBUILD=${on(opt.prebuild)}`,
  `-DCS_WERROR=${on(process.env.CS_WERROR === '1')}`,
];
if (opt.fuzz) configure.push('-DCMAKE_CXX_COMPILER=clang++');
if (opt.wasm) {
  configure.push(`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'wasm32-wasi.cmake')}`);
  configure.push(`-DCS_EMNAPI_LIB_DIR=${path.join(emnapiDir(), 'lib', 'wasm32-wasi')}`);
}
if (opt.toolchain) configure.push(`-DCMAKE_TOOLCHAIN_FILE=${path.resolve(root, opt.toolchain)}`);
cmake(configure);
// A build without the tests leaves no old test or benchmark program behind: once the folder is
// configured without them, CMake no longer rebuilds them, and a stale one would run old code.
if (!opt.tests) {
  for (const program of ['cs_tests', 'cs_large_tests', path.join('bench', 'cs_bench')]) fs.rmSync(path.join(buildDir, program), { force: true });
}
cmake(['--build', buildDir, '--parallel', String(jobs())]);
