#!/usr/bin/env node
// Stands in for node-gyp when prebuildify runs (see scripts/prebuild.js). prebuildify calls
// `THIS rebuild --target=V --devdir=D --arch=A --release` in its working folder, then strips and
// takes the one .node file in build/Release there. This builds the module with CMake instead, into
// build-prebuild/linux-A, cross-compiling for arm64 on other hosts, with the C++ runtime linked
// dynamically (see CS_STATIC_CXX_RUNTIME). The module uses only Node-API (headers from npm), so the
// target version does not matter.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const arch = (process.argv.find((a) => a.startsWith('--arch=')) ?? `--arch=${os.arch()}`).slice('--arch='.length);
const toolchains = { arm64: 'aarch64-linux-gnu.cmake' };

const args = [
  path.join(__dirname, 'build.js'),
  '--build-dir', path.join(root, 'build-prebuild', `${os.platform()}-${arch}`),
  '--shared-cxx-runtime',
];
if (arch !== os.arch()) {
  if (!toolchains[arch] || os.platform() !== 'linux') {
    console.error(`prebuild-gyp: no cross-build for ${os.platform()}-${arch} from ${os.platform()}-${os.arch()}`);
    process.exit(1);
  }
  args.push('--toolchain', path.join(root, 'cmake', toolchains[arch]));
}
const r = spawnSync(process.execPath, args, { stdio: 'inherit' });
if (r.status !== 0) process.exit(r.status ?? 1);

const built = path.join(args[args.indexOf('--build-dir') + 1], 'Release', 'consensus_shuffle.node');
const release = path.join(process.cwd(), 'build', 'Release');
fs.rmSync(release, { recursive: true, force: true });
fs.mkdirSync(release, { recursive: true });
fs.copyFileSync(built, path.join(release, 'consensus_shuffle.node'));
