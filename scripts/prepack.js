#!/usr/bin/env node
// `npm pack` and `npm publish` run this first (prepack): every prebuilt binary a pack needs (the
// Linux and Windows ones) must be in prebuilds/ and built from the sources being packed. Missing or
// stale ones are built (scripts/prebuild-all.js --missing), each with a line as it starts and one as
// it ends (with its time), and prebuilds/SHA256SUMS is written for what ships; a pack that still
// lacks one stops here, naming each and why. The darwin binaries, made on a Mac, are packed when
// present and then held to the same: checked as their build checks them, and built from these
// sources. Then the WebAssembly build (consensus_shuffle.wasm, which the /wasm subpath and the main
// entry's fallback load) is built from these sources and put at the package's root: a pack without
// it stops here too. Everything goes to stderr: `npm pack --json` prints its answer on stdout.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { root } = require('./lib/paths');
const { build } = require('./lib/run');
const { parseOptions } = require('./lib/args');
const { SUMS, writeSums } = require('./lib/checksums');
const { REQUIRED, prebuild, sourceDigest, isCurrent, optionalProblems } = require('./lib/prebuild');

parseOptions({ name: 'prepack.js', usage: 'node scripts/prepack.js (no options; npm runs it before packing)' }, {});

const say = (line) => console.error(`prepack: ${line}`);
const failures = prebuild([], { missingOnly: true, log: say, progress: say, progressFd: 2 });
const digest = sourceDigest();
const absent = REQUIRED.filter((t) => !isCurrent(t, digest));
const unfit = optionalProblems(digest);
if (failures.length || absent.length) {
  const why = new Map(failures.map(([t, reason]) => [t.name, reason]));
  console.error(`prepack: refusing to pack: ${absent.length} of ${REQUIRED.length} prebuilt binaries missing or stale:`);
  for (const t of absent) console.error(`prepack:   ${t.file} (${t.name}): ${(why.get(t.name) ?? 'not built').replace(/\n/g, '\nprepack:   ')}`);
  console.error(`prepack: build them with \`npm run prebuild:all\` (see ${path.join('scripts', 'prebuild-all.js')}), then pack again.`);
  process.exit(1);
}
if (unfit.length) {
  console.error(`prepack: refusing to pack: ${unfit.length} darwin prebuilt ${unfit.length === 1 ? 'binary' : 'binaries'} in prebuilds/ unfit to ship:`);
  for (const [t, reason] of unfit) console.error(`prepack:   ${t.file} (${t.name}): ${reason}`);
  console.error('prepack: remove them, or build them again on a Mac from these sources (`node scripts/prebuild-all.js --platform darwin`), then pack again.');
  process.exit(1);
}

// The WebAssembly build, always made again (CMake rebuilds only what changed), so that the packed
// file is built from the sources being packed.
const shipped = path.join(root, 'consensus_shuffle.wasm');
fs.rmSync(shipped, { force: true });
if (!build(['--wasm'], { stdio: ['ignore', 'ignore', 'inherit'] }).ok) {
  console.error('prepack: refusing to pack: the WebAssembly build (consensus_shuffle.wasm) failed; it needs Clang 14 for');
  console.error('prepack:   wasm32-wasi (Debian: wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32');
  console.error('prepack:   lld-14) and wasm-opt (binaryen); see `node scripts/build.js --wasm`.');
  process.exit(1);
}
fs.copyFileSync(path.join(root, 'build-wasm', 'Release', 'consensus_shuffle.wasm'), shipped);
// The digests of exactly what ships, for a user who rebuilds a prebuild to compare with.
const sums = path.join('prebuilds', SUMS);
say(`${sums} lists ${writeSums(path.join(root, 'prebuilds'))} files`);
