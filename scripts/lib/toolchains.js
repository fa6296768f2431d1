'use strict';
// The Debian packages the prebuilt binaries are made with, by version: the compilers, the linkers
// and the libraries linked into the binaries (static libstdc++ and libgcc, the C library's start
// files, MinGW's runtime). A prebuild made with these versions, from the same commit, is the same
// file byte for byte wherever the clone is and whenever it is built (scripts/lib/prebuild.js says
// how); with others it may differ, so the build warns, naming each package. The musl toolchain's
// own sources are pinned by version and checksum in scripts/musl-toolchain.sh.
const { spawnSync } = require('node:child_process');

const gcc = '12.2.0-14+deb12u1';
const cross = '12.2.0-14cross1';
const mingw = '12.2.0-14+deb12u1+25.2+b1';

const native = {
  'cpp-12': gcc,
  'g++-12': gcc,
  'libstdc++-12-dev': gcc,
  'libgcc-12-dev': gcc,
  binutils: '2.40-2',
  'binutils-x86-64-linux-gnu': '2.40-2',
};
const arm64 = {
  'cpp-12-aarch64-linux-gnu': cross,
  'g++-12-aarch64-linux-gnu': cross,
  'libstdc++-12-dev-arm64-cross': cross,
  'libgcc-12-dev-arm64-cross': cross,
  'binutils-aarch64-linux-gnu': '2.40-2',
};

// Per prebuild target (scripts/lib/prebuild.js's names): package name to pinned version.
const PINNED = {
  'linux-x64': { ...native, 'libc6-dev': '2.36-9+deb12u14' },
  'linux-arm64': { ...arm64, 'libc6-dev-arm64-cross': '2.36-8cross1' },
  // The musl toolchain runs the system's compiler proper and binutils, and its libraries are
  // built by them.
  'linux-x64-musl': native,
  'linux-arm64-musl': { ...arm64, 'g++-12': gcc },
  'win32-x64': {
    'g++-mingw-w64-x86-64-posix': mingw,
    'gcc-mingw-w64-x86-64-posix': mingw,
    'binutils-mingw-w64-x86-64': '2.40-2+10.4',
    'mingw-w64-x86-64-dev': '10.0.0-3',
  },
};

// The installed version of each package (null: not installed, or no dpkg here).
function installedVersions(packages) {
  const r = spawnSync('dpkg-query', ['-W', '-f', '${Package} ${db:Status-Abbrev} ${Version}\n', ...packages], { encoding: 'utf8' });
  const found = {};
  for (const line of (r.stdout ?? '').split('\n')) {
    const [name, status, version] = line.trim().split(/\s+/);
    if (name && status?.startsWith('i')) found[name.replace(/:.*/, '')] = version;
  }
  return Object.fromEntries(packages.map((p) => [p, found[p] ?? null]));
}

// The packages whose installed version differs from the pin for the target, as text ('' when all
// match). `versions` is for the tests: the installed versions to compare.
function pinDifferences(name, versions) {
  const pinned = PINNED[name] ?? {};
  const have = versions ?? installedVersions(Object.keys(pinned));
  return Object.entries(pinned)
    .filter(([pkg, version]) => have[pkg] !== version)
    .map(([pkg, version]) => `${pkg} ${have[pkg] ?? 'not installed'} (pinned ${version})`)
    .join(', ');
}

module.exports = { PINNED, installedVersions, pinDifferences };
