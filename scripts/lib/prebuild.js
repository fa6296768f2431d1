'use strict';
// The prebuilt binaries that `npm pack` ships (npm run prebuild:all, scripts/prebuild-all.js),
// built with CMake as shipped binaries (CS_PREBUILD: see CMakeLists.txt), stripped, and named as
// node-gyp-build looks them up:
//   prebuilds/linux-x64/consensus-shuffle.glibc.node     prebuilds/linux-x64/consensus-shuffle.musl.node
//   prebuilds/linux-arm64/consensus-shuffle.glibc.node   prebuilds/linux-arm64/consensus-shuffle.musl.node
//   prebuilds/win32-x64/consensus-shuffle.node
//   prebuilds/darwin-x64/consensus-shuffle.node          prebuilds/darwin-arm64/consensus-shuffle.node
// The darwin ones are built on a Mac with Apple Clang (`node scripts/prebuild-all.js --platform
// darwin`; the release workflow does it on macOS runners) and are optional: a pack takes them when
// they are in prebuilds/, checked and built from the same sources, and does without them.
// Node-API, so one file serves every runtime version; the libc tag makes node-gyp-build take the
// glibc or the musl one (musl where /etc/alpine-release exists, or LIBC=musl). The musl ones are
// built with the toolchain of scripts/musl-toolchain.sh, made on first use. Each binary is checked after the build: its machine, that it is stripped,
// and on glibc the newest glibc symbol version it needs and that it needs no system libstdc++.
// prebuild() with `missingOnly` builds only the targets whose binary is absent or was built from
// other sources (the record is kept in build-prebuild/stamps/), which is what `npm pack` runs
// (scripts/prepack.js). As root on Debian it installs the toolchains it lacks.
// The binaries are build outputs, made here and not committed. They are reproducible: the same
// commit built with the toolchains of scripts/lib/toolchains.js gives the same bytes in any folder
// at any time (CS_PREBUILD maps the build's paths away and drops build ids and timestamps;
// SOURCE_DATE_EPOCH is the commit's time), which scripts/test-reproducible.js checks.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { aptInstall } = require('./apt');
const { root, buildScript } = require('./paths');
const { report } = require('./report');
const { capture } = require('./run');
const { pinDifferences } = require('./toolchains');
const { compareVersions } = require('./toolchain');
const { which } = require('./which');

const stampDir = path.join(root, 'build-prebuild', 'stamps');

// What scripts/musl-toolchain.sh needs besides the compilers: make, dpkg-deb and apt-get (present
// on Debian), and the libraries GCC's driver links (their headers stand for them here).
const muslTools = [['make', 'make'], ['gmp.h', 'libgmp-dev'], ['mpfr.h', 'libmpfr-dev'], ['mpc.h', 'libmpc-dev']];

// tools: [program or header, Debian package] pairs the build needs; glibc: the newest glibc
// version allowed; musl: built with the musl toolchain of that architecture.
const TARGETS = [
  {
    name: 'linux-x64',
    file: 'prebuilds/linux-x64/consensus-shuffle.glibc.node',
    arch: 'x64',
    format: 'elf',
    glibc: '2.14',
    native: { platform: 'linux', arch: 'x64' },
    tools: [['g++', 'g++'], ['strip', 'binutils']],
    strip: 'strip',
  },
  {
    name: 'linux-arm64',
    file: 'prebuilds/linux-arm64/consensus-shuffle.glibc.node',
    arch: 'arm64',
    format: 'elf',
    glibc: '2.17',
    native: { platform: 'linux', arch: 'arm64' },
    toolchain: 'cmake/aarch64-linux-gnu.cmake',
    tools: [['aarch64-linux-gnu-g++', 'g++-aarch64-linux-gnu']],
    strip: 'aarch64-linux-gnu-strip',
  },
  {
    name: 'linux-x64-musl',
    file: 'prebuilds/linux-x64/consensus-shuffle.musl.node',
    arch: 'x64',
    format: 'elf',
    musl: 'x64',
    toolchain: 'cmake/x86_64-linux-musl.cmake',
    tools: [['g++', 'g++'], ['strip', 'binutils'], ...muslTools],
    strip: 'strip',
  },
  {
    name: 'linux-arm64-musl',
    file: 'prebuilds/linux-arm64/consensus-shuffle.musl.node',
    arch: 'arm64',
    format: 'elf',
    musl: 'arm64',
    toolchain: 'cmake/aarch64-linux-musl.cmake',
    tools: [['aarch64-linux-gnu-g++', 'g++-aarch64-linux-gnu'], ...muslTools],
    strip: 'aarch64-linux-gnu-strip',
  },
  {
    name: 'win32-x64',
    file: 'prebuilds/win32-x64/consensus-shuffle.node',
    arch: 'x64',
    format: 'pe',
    toolchain: 'cmake/x86_64-w64-mingw32.cmake',
    tools: [['x86_64-w64-mingw32-g++-posix', 'g++-mingw-w64-x86-64-posix']],
    strip: 'x86_64-w64-mingw32-strip',
  },
  // MACOSX_DEPLOYMENT_TARGET: the oldest macOS the binary loads on (Node.js 18 and 20 run on
  // 10.15 on x86-64; arm64 Macs start at 11). The other architecture builds on the same Mac
  // through its toolchain file (CMAKE_OSX_ARCHITECTURES).
  {
    name: 'darwin-x64',
    file: 'prebuilds/darwin-x64/consensus-shuffle.node',
    arch: 'x64',
    format: 'macho',
    optional: true,
    macos: '10.15',
    native: { platform: 'darwin', arch: 'x64' },
    toolchain: 'cmake/x86_64-apple-darwin.cmake',
    tools: [['c++', null], ['strip', null]],
    strip: ['strip', '-x'],
  },
  {
    name: 'darwin-arm64',
    file: 'prebuilds/darwin-arm64/consensus-shuffle.node',
    arch: 'arm64',
    format: 'macho',
    optional: true,
    macos: '11.0',
    native: { platform: 'darwin', arch: 'arm64' },
    toolchain: 'cmake/arm64-apple-darwin.cmake',
    tools: [['c++', null], ['strip', null]],
    strip: ['strip', '-x'],
  },
];

// The platform a target's binary is for, as node-gyp-build names it: linux, win32 or darwin.
const platformOf = (target) => target.name.split('-')[0];
// The binaries every pack must hold; the others (darwin) it takes when present.
const REQUIRED = TARGETS.filter((t) => !t.optional);

const elfMachines = { 0x3e: 'x64', 0xb7: 'arm64' };
const peMachines = { 0x8664: 'x64', 0xaa64: 'arm64' };


function isNative(target) {
  return target.native && target.native.platform === os.platform() && target.native.arch === os.arch();
}

// The programs a target's build lacks, as [program, Debian package] pairs ("g++" stands for any
// C++ compiler CMake finds).
function lacking(target) {
  if (target.format === 'macho') {
    if (os.platform() !== 'darwin') return [['a macOS host (the darwin binaries are built on a Mac with Apple Clang)', null]];
  } else if (!isNative(target) && os.platform() !== 'linux') {
    return [['a Linux host (the cross-builds run on Linux)', null]];
  }
  const need = [['cmake', os.platform() === 'darwin' ? null : 'cmake'], ...target.tools];
  const have = (tool) => {
    if (tool === 'g++' || tool === 'c++') return which('g++') || which('c++') || which('clang++');
    if (tool.endsWith('.h')) return ['/usr/include', `/usr/include/${os.arch() === 'arm64' ? 'aarch64' : 'x86_64'}-linux-gnu`].some((d) => fs.existsSync(path.join(d, tool)));
    return which(tool);
  };
  return need.filter(([tool]) => !have(tool));
}

// Installs what the targets lack, when this is root on a system with apt-get.
function installTools(targets) {
  const packages = [...new Set(targets.flatMap(lacking).map(([, pkg]) => pkg).filter(Boolean))];
  aptInstall('prebuild', packages);
}

// A digest of everything a prebuild is made from: the sources, the build files, the Node-API
// headers' version and the time it is dated with (the commit's, which the Windows binary holds).
// A binary whose stamp holds another digest is stale.
function sourceDigest() {
  const hash = crypto.createHash('sha256');
  const walk = (rel) => {
    const full = path.join(root, rel);
    const stat = fs.statSync(full);
    if (stat.isDirectory()) {
      for (const entry of fs.readdirSync(full).sort()) walk(path.join(rel, entry));
    } else {
      hash.update(`${rel}\0${fs.readFileSync(full).length}\0`);
      hash.update(fs.readFileSync(full));
    }
  };
  for (const rel of [
    'src', 'cmake', 'CMakeLists.txt', 'scripts/build.js', 'scripts/musl-toolchain.sh',
    // This file and what scripts/build.js reads besides itself.
    'scripts/lib/prebuild.js', 'scripts/lib/toolchains.js', 'scripts/lib/args.js', 'scripts/lib/jobs.js', 'scripts/lib/paths.js', 'scripts/lib/run.js',
  ]) walk(rel);
  try {
    hash.update(require(require.resolve('node-api-headers/package.json', { paths: [root] })).version);
  } catch {}
  hash.update(`\0SOURCE_DATE_EPOCH=${sourceDateEpoch() ?? ''}`);
  return hash.digest('hex');
}

const stampFile = (target) => path.join(stampDir, `${target.name}.json`);

function isCurrent(target, digest) {
  if (!fs.existsSync(path.join(root, target.file))) return false;
  try {
    return JSON.parse(fs.readFileSync(stampFile(target), 'utf8')).digest === digest;
  } catch {
    return false;
  }
}

// The newest version of each symbol-version family (GLIBC, GLIBCXX, CXXABI) a binary needs.
function newestVersions(file) {
  const r = spawnSync('objdump', ['-T', file], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.error || r.status !== 0) throw new Error(`objdump -T ${file} failed: ${(r.stderr || r.error?.code || '').trim()}`);
  const newest = {};
  for (const [, family, version] of r.stdout.matchAll(/\b(GLIBC|GLIBCXX|CXXABI)_([\d.]+)\b/g)) {
    if (!newest[family] || compareVersions(version, newest[family]) > 0) newest[family] = version;
  }
  return newest;
}

function neededLibraries(file) {
  const r = spawnSync('readelf', ['-d', '--wide', file], { encoding: 'utf8' });
  return [...(r.stdout ?? '').matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
}

// What a 64-bit Mach-O file says of itself: its CPU, file type, oldest macOS (LC_BUILD_VERSION, or
// LC_VERSION_MIN_MACOSX in older files), the libraries it loads, and its symbols: the global ones
// it defines (its exports), and any local one left (none once `strip -x` ran). Throws on a file that
// is no thin 64-bit Mach-O.
const MH_MAGIC_64 = 0xfeedfacf;
const machCpus = { 0x01000007: 'x64', 0x0100000c: 'arm64' };
const machFileTypes = { 6: 'dylib', 8: 'bundle' };
function readMachO(bytes, file = 'the file') {
  if (bytes.length >= 4 && [0xcafebabe, 0xcafebabf].includes(bytes.readUInt32BE(0))) throw new Error(`${file} is a universal (fat) binary, not one for a single architecture`);
  if (bytes.length < 32 || bytes.readUInt32LE(0) !== MH_MAGIC_64) throw new Error(`${file} is no 64-bit Mach-O file`);
  const cpu = machCpus[bytes.readUInt32LE(4)] ?? `CPU type 0x${bytes.readUInt32LE(4).toString(16)}`;
  const fileType = machFileTypes[bytes.readUInt32LE(12)] ?? `file type ${bytes.readUInt32LE(12)}`;
  const commands = bytes.readUInt32LE(16);
  const version = (v) => `${v >>> 16}.${(v >>> 8) & 0xff}${v & 0xff ? `.${v & 0xff}` : ''}`;
  const cString = (at) => bytes.toString('latin1', at, bytes.indexOf(0, at));
  const out = { cpu, fileType, minos: null, dylibs: [], exports: [], locals: [] };
  let at = 32;
  for (let i = 0; i < commands; i++) {
    if (at + 8 > bytes.length) throw new Error(`${file}: load command ${i} lies past the end`);
    const cmd = bytes.readUInt32LE(at);
    const size = bytes.readUInt32LE(at + 4);
    if (size < 8 || at + size > bytes.length) throw new Error(`${file}: load command ${i} has a bad size`);
    if (cmd === 0x32 && bytes.readUInt32LE(at + 8) === 1) out.minos = version(bytes.readUInt32LE(at + 12)); // LC_BUILD_VERSION, macOS
    else if (cmd === 0x24) out.minos = version(bytes.readUInt32LE(at + 8)); // LC_VERSION_MIN_MACOSX
    else if ([0xc, 0x80000018, 0x8000001f, 0x80000023].includes(cmd)) out.dylibs.push(cString(at + bytes.readUInt32LE(at + 8))); // LC_LOAD_DYLIB and its weak, re-export and upward forms
    else if (cmd === 0x2) {
      // LC_SYMTAB: nlist_64 entries of 16 bytes. N_STAB entries are debug notes; N_EXT marks a
      // global, N_PEXT one made private at link time; defined ones have N_TYPE N_SECT (0xe) or N_ABS (0x2).
      const [symoff, nsyms, stroff] = [bytes.readUInt32LE(at + 8), bytes.readUInt32LE(at + 12), bytes.readUInt32LE(at + 16)];
      for (let k = 0; k < nsyms; k++) {
        const entry = symoff + 16 * k;
        const type = bytes[entry + 4];
        const name = cString(stroff + bytes.readUInt32LE(entry));
        const defined = (type & 0x0e) === 0x0e || (type & 0x0e) === 0x02;
        if (type & 0xe0) out.locals.push(name);
        else if ((type & 0x01) && !(type & 0x10)) {
          if (defined) out.exports.push(name);
        } else if (defined || !(type & 0x01)) out.locals.push(name);
      }
    }
    at += size;
  }
  out.exports.sort();
  return out;
}

// Checks a darwin binary: its CPU, that it is a loadable bundle or library for the macOS the
// target allows, that it exports the module's entry only and no local symbol is left, and that it
// loads nothing but the system's libraries (no Homebrew or @rpath library that a user lacks).
function checkMachO(target, file, bytes) {
  const m = readMachO(bytes, file);
  if (m.cpu !== target.arch) throw new Error(`${file} is built for ${m.cpu}`);
  if (!['bundle', 'dylib'].includes(m.fileType)) throw new Error(`${file} is a Mach-O ${m.fileType}, not a bundle or library`);
  if (!m.minos) throw new Error(`${file} names no oldest macOS version`);
  if (compareVersions(m.minos, target.macos) > 0) throw new Error(`${file} needs macOS ${m.minos}, more than the ${target.macos} allowed`);
  // The linker's own: the Mach-O header's symbol, and the marker ld64 leaves in a stripped table.
  const locals = m.locals.filter((name) => !/^__mh_\w+_header$|^radr:\/\//.test(name));
  if (locals.length) throw new Error(`${file} is not stripped (${locals.length} local symbols, ${locals.slice(0, 3).join(' ')})`);
  if (m.exports.join() !== '_napi_register_module_v1') throw new Error(`${file} exports ${m.exports.join(' ') || 'nothing'}, not only _napi_register_module_v1`);
  const foreign = m.dylibs.filter((lib) => !/^\/(usr\/lib|System\/Library)\//.test(lib));
  if (foreign.length) throw new Error(`${file} loads libraries outside the system's (${foreign.join(', ')})`);
  return [`needs macOS ${m.minos}`, `links ${m.dylibs.map((lib) => path.basename(lib)).join(' ') || 'nothing'}`];
}

// Checks a built binary; returns what the report says of it.
function check(target, file) {
  const bytes = fs.readFileSync(file);
  const notes = [`${Math.round(bytes.length / 1024)} KiB`];
  if (target.format === 'macho') {
    notes.push(...checkMachO(target, file, bytes));
  } else if (target.format === 'elf') {
    if (bytes.readUInt32BE(0) !== 0x7f454c46) throw new Error(`${file} is no ELF file`);
    const machine = elfMachines[bytes.readUInt16LE(18)];
    if (machine !== target.arch) throw new Error(`${file} is built for ${machine ?? 'an unknown machine'}`);
    const sections = spawnSync('readelf', ['-S', '--wide', file], { encoding: 'utf8' }).stdout ?? '';
    if (/\.symtab\b/.test(sections)) throw new Error(`${file} is not stripped`);
    const needed = neededLibraries(file);
    if (needed.some((lib) => /^libstdc\+\+/.test(lib))) throw new Error(`${file} needs the system's libstdc++ (${needed.join(', ')})`);
    if (target.musl) {
      // The C++ runtime and the unwinder are inside: only musl's C library is loaded.
      const newest = newestVersions(file);
      if (Object.keys(newest).length) throw new Error(`${file} refers to glibc symbol versions (${JSON.stringify(newest)})`);
      if (needed.some((lib) => lib !== 'libc.so')) throw new Error(`${file} needs more than musl's libc.so (${needed.join(', ')})`);
      notes.push('musl');
    }
    if (target.glibc) {
      const newest = newestVersions(file);
      if (newest.GLIBCXX || newest.CXXABI) throw new Error(`${file} needs GLIBCXX ${newest.GLIBCXX} / CXXABI ${newest.CXXABI}`);
      if (!newest.GLIBC || compareVersions(newest.GLIBC, target.glibc) > 0) {
        throw new Error(`${file} needs glibc ${newest.GLIBC}, more than the ${target.glibc} allowed`);
      }
      notes.push(`needs glibc ${newest.GLIBC}`);
    }
    notes.push(`links ${needed.join(' ')}`);
  } else {
    if (bytes.toString('latin1', 0, 2) !== 'MZ') throw new Error(`${file} is no PE file`);
    const pe = bytes.readUInt32LE(0x3c);
    const machine = peMachines[bytes.readUInt16LE(pe + 4)];
    if (machine !== target.arch) throw new Error(`${file} is built for ${machine ?? 'an unknown machine'}`);
    const dump = spawnSync('x86_64-w64-mingw32-objdump', ['-p', file], { encoding: 'utf8', maxBuffer: 64 << 20 }).stdout ?? '';
    const dlls = [...dump.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1]);
    if (dlls.length && !dlls.includes('NODE.EXE')) throw new Error(`${file} does not import Node-API from NODE.EXE`);
    if (dlls.some((d) => /^(libstdc\+\+|libgcc|libwinpthread)/i.test(d))) throw new Error(`${file} needs MinGW's DLLs (${dlls.join(', ')})`);
    if (dlls.length) notes.push(`imports ${dlls.join(' ')}`);
  }
  return notes.join(', ');
}

// The last `count` lines of a tool's output, indented, for an error message.
function lastLines(text, count = 30) {
  const lines = text.replace(/\s+$/, '').split('\n');
  return lines.slice(-count).map((line) => `  ${line}`).join('\n');
}

// The time every prebuild is dated with where a tool asks for one: the commit's, from git (kept
// when SOURCE_DATE_EPOCH is set already, and none outside a git checkout).
function sourceDateEpoch() {
  if (process.env.SOURCE_DATE_EPOCH) return process.env.SOURCE_DATE_EPOCH;
  const r = spawnSync('git', ['log', '-1', '--format=%ct'], { cwd: root, encoding: 'utf8' });
  return r.status === 0 && /^\d+$/.test(r.stdout.trim()) ? r.stdout.trim() : undefined;
}

// progressFd: where the musl toolchain's progress lines go as they come (its build takes minutes).
function build(target, { progressFd, env }) {
  if (target.musl) {
    // The toolchain is made once into .cache/musl (a few minutes) and kept. Its progress shows as
    // it comes; its stderr, where a failing step puts the end of its tool's log, is kept for the
    // error.
    const script = path.join(root, 'scripts', 'musl-toolchain.sh');
    const t = spawnSync('bash', [script, target.musl], { cwd: root, env, stdio: ['ignore', progressFd, 'pipe'], encoding: 'utf8', maxBuffer: 64 << 20 });
    if (t.error || t.status !== 0) {
      const cause = t.error ? `cannot run bash: ${t.error.code ?? t.error.message}` : t.stderr;
      throw new Error(`scripts/musl-toolchain.sh ${target.musl} failed:\n${lastLines(cause || `exit status ${t.status}`)}`);
    }
  }
  const buildDir = path.join(root, 'build-prebuild', target.name);
  const flags = ['--prebuild', '--build-dir', buildDir];
  if (!isNative(target)) {
    if (!target.toolchain) throw new Error(`no cross-build for ${target.name} from ${os.platform()}-${os.arch()}`);
    flags.push('--toolchain', path.join(root, target.toolchain));
  }
  const buildEnv = target.macos ? { ...env, MACOSX_DEPLOYMENT_TARGET: target.macos } : env;
  const r = capture(process.execPath, [buildScript, ...flags], { env: buildEnv });
  if (!r.ok) throw new Error(`the build failed (${buildDir}); its last lines:\n${lastLines(r.output)}`);
  const out = path.join(root, target.file);
  fs.mkdirSync(path.dirname(out), { recursive: true });
  // Made beside the old binary and renamed over it, never written in place: a process that has the
  // old one loaded would lose its pages (SIGBUS) while the copy ran.
  const fresh = `${out}.${process.pid}.tmp`;
  fs.copyFileSync(path.join(buildDir, 'Release', 'consensus_shuffle.node'), fresh);
  // strip rewrites a PE file's header with a link time: SOURCE_DATE_EPOCH's, with env.
  const [strip, ...stripArgs] = [target.strip].flat();
  const s = spawnSync(strip, [...stripArgs, fresh], { encoding: 'utf8', env });
  if (s.error || s.status !== 0) {
    fs.rmSync(fresh, { force: true });
    throw new Error(`${strip} failed: ${(s.stderr || s.error?.code || '').trim()}`);
  }
  fs.renameSync(fresh, out);
}

// Builds the targets asked for (with none named, the required ones); returns the names of those that
// failed, with the reason. `log` takes the result lines, one per target as it ends; `progress` a line
// as each starts, and progressFd (a file descriptor) the musl toolchain's progress lines.
function prebuild(names, { missingOnly = false, log = report, progress = (line) => console.log(line), progressFd = 1 } = {}) {
  const unknown = names.filter((n) => !TARGETS.some((t) => t.name === n));
  if (unknown.length) throw new Error(`unknown target ${unknown.join(', ')} (known: ${TARGETS.map((t) => t.name).join(', ')})`);
  const digest = sourceDigest();
  const wanted = (names.length ? TARGETS.filter((t) => names.includes(t.name)) : REQUIRED).filter((t) => !(missingOnly && isCurrent(t, digest)));
  installTools(wanted);
  const epoch = sourceDateEpoch();
  const env = { ...process.env, ...(epoch ? { SOURCE_DATE_EPOCH: epoch } : {}) };
  const failures = [];
  for (const [i, target] of wanted.entries()) {
    const start = Date.now();
    const where = `prebuild ${target.name}`;
    progress(`${where}: building (${i + 1} of ${wanted.length})`);
    try {
      const lack = lacking(target);
      if (lack.length) {
        const pkgs = lack.map(([, p]) => p).filter(Boolean);
        throw new Error(`missing ${lack.map(([t]) => t).join(', ')}${pkgs.length ? ` (Debian: apt-get install ${pkgs.join(' ')})` : ''}`);
      }
      fs.rmSync(stampFile(target), { force: true });
      build(target, { progressFd, env });
      const differing = pinDifferences(target.name);
      const notes = check(target, path.join(root, target.file)) +
        (differing ? `; WARNING: not the pinned toolchain, so not the release's bytes: ${differing}` : '');
      fs.mkdirSync(stampDir, { recursive: true });
      fs.writeFileSync(stampFile(target), JSON.stringify({ digest, built: new Date().toISOString() }));
      log(`${where}: ${target.file} (stripped, ${notes}) in ${Math.round((Date.now() - start) / 1000)} s`);
    } catch (err) {
      failures.push([target, err.message]);
      log(`${where}: FAILED (${err.message})`);
    }
  }
  return failures;
}

// The optional binaries in prebuilds/ (darwin): each must pass its target's check and have been
// built from the sources being packed. Returns [target, why] for each that does not.
function optionalProblems(digest = sourceDigest()) {
  const problems = [];
  for (const target of TARGETS.filter((t) => t.optional && fs.existsSync(path.join(root, t.file)))) {
    try {
      check(target, path.join(root, target.file));
      if (!isCurrent(target, digest)) throw new Error(`built from other sources than these (no ${path.relative(root, stampFile(target))} with this digest ${digest.slice(0, 12)})`);
    } catch (err) {
      problems.push([target, err.message]);
    }
  }
  return problems;
}

module.exports = {
  TARGETS, REQUIRED, platformOf, prebuild, sourceDigest, isCurrent, newestVersions, neededLibraries, compareVersions,
  readMachO, check, optionalProblems, lastLines, lacking,
};
