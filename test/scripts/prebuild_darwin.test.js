'use strict';
// The darwin prebuilds are checked as the others are before a pack takes them: the right CPU, a
// loadable bundle for the oldest macOS the target allows, stripped, exporting the module's entry
// only, and loading only the system's libraries. The bundles here are small stand-ins linked for
// macOS with Clang and LLVM's Mach-O linker (ld64.lld), so the checks run on Linux too.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TARGETS, check } = require('../../scripts/lib/prebuild');
const { which } = require('../../scripts/lib/which');

const target = (name) => TARGETS.find((t) => t.name === name);
const strip = which('llvm-strip') ?? which('llvm-strip-14');
const linker = process.platform === 'linux' && which('clang++') && (which('ld64.lld') || which('ld64.lld-14')) && strip;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-darwin-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const entry = `
static int twice(int x) { return 2 * x; }
int hidden_global = 4;
extern "C" __attribute__((visibility("default"))) void *napi_register_module_v1(void *, void *exports) {
  return static_cast<char *>(exports) + twice(hidden_global);
}
`;

// Links `source` as a macOS bundle for `arch` (arm64, x86_64) and macOS `minos`; `stripped` runs
// `strip -x` over it as the prebuild does; `libs`: dylibs to link against.
function bundle(name, { arch = 'arm64', minos = '11.0', source = entry, stripped = true, libs = [], dylib = null } = {}) {
  const src = path.join(tmp, `${name}.cpp`);
  const out = path.join(tmp, dylib ? `${name}.dylib` : `${name}.node`);
  fs.writeFileSync(src, source);
  const args = [
    '-target', `${arch}-apple-macos${minos}`, '-fvisibility=hidden', '-O2', '-nostdlib', '-fuse-ld=lld',
    `-Wl,-platform_version,macos,${minos},${minos}`,
    ...(dylib ? ['-dynamiclib', `-Wl,-install_name,${dylib}`] : ['-bundle', '-undefined', 'dynamic_lookup']),
    src, ...libs, '-o', out,
  ];
  const r = spawnSync('clang++', args, { encoding: 'utf8' });
  assert.equal(r.status, 0, `clang++ ${args.join(' ')}:\n${r.stderr}`);
  if (stripped) assert.equal(spawnSync(strip, ['-x', out]).status, 0);
  return out;
}

test('a darwin binary is checked for its CPU, macOS version, symbols and libraries', { skip: !linker && 'needs clang++, ld64.lld and llvm-strip on Linux' }, () => {
  const homebrew = bundle('libgmp', { source: 'extern "C" __attribute__((visibility("default"))) int gmp_version() { return 6; }', dylib: '/opt/homebrew/lib/libgmp.10.dylib' });
  const cases = [
    // [target, file, what the check says: the notes it returns, or the error]
    ['darwin-arm64', bundle('good-arm64'), { notes: /needs macOS 11\.0, links nothing$/ }],
    ['darwin-x64', bundle('good-x64', { arch: 'x86_64', minos: '10.15' }), { notes: /needs macOS 10\.15, links nothing$/ }],
    ['darwin-x64', bundle('arm64-for-x64'), { error: /arm64-for-x64\.node is built for arm64$/ }],
    ['darwin-arm64', bundle('x64-for-arm64', { arch: 'x86_64' }), { error: /is built for x64$/ }],
    ['darwin-arm64', bundle('too-new', { minos: '13.0' }), { error: /too-new\.node needs macOS 13\.0, more than the 11\.0 allowed$/ }],
    ['darwin-x64', bundle('too-new-x64', { arch: 'x86_64', minos: '11.0' }), { error: /needs macOS 11\.0, more than the 10\.15 allowed$/ }],
    ['darwin-arm64', bundle('unstripped', { stripped: false }), { error: /unstripped\.node is not stripped \(\d+ local symbols, .*hidden_global/ }],
    [
      'darwin-arm64',
      bundle('two-exports', { source: `${entry}extern "C" __attribute__((visibility("default"))) int cs_helper() { return 1; }` }),
      { error: /two-exports\.node exports _cs_helper _napi_register_module_v1, not only _napi_register_module_v1$/ },
    ],
    ['darwin-arm64', bundle('no-entry', { source: 'extern "C" __attribute__((visibility("default"))) int other() { return 1; }' }), { error: /exports _other, not only/ }],
    [
      'darwin-arm64',
      bundle('homebrew', { source: `extern "C" int gmp_version();\n${entry.replace('twice(hidden_global)', 'gmp_version()')}`, libs: [homebrew] }),
      { error: /homebrew\.node loads libraries outside the system's \(\/opt\/homebrew\/lib\/libgmp\.10\.dylib\)$/ },
    ],
    ['darwin-arm64', homebrew, { error: /libgmp\.dylib exports _gmp_version, not only/ }],
  ];
  for (const [name, file, { notes, error }] of cases) {
    const label = `${name} ${path.basename(file)}`;
    if (notes) assert.match(check(target(name), file), notes, label);
    else assert.throws(() => check(target(name), file), error, label);
  }
});

test('a file that is no thin 64-bit Mach-O is refused for a darwin target', () => {
  const fat = Buffer.alloc(64);
  fat.writeUInt32BE(0xcafebabe, 0);
  fat.writeUInt32BE(2, 4);
  const elf = Buffer.alloc(64);
  elf.writeUInt32BE(0x7f454c46, 0);
  const cases = [
    [fat, /fat\.node is a universal \(fat\) binary, not one for a single architecture$/],
    [elf, /elf\.node is no 64-bit Mach-O file$/],
    [Buffer.from('MZ'), /mz\.node is no 64-bit Mach-O file$/],
  ];
  for (const [bytes, error] of cases) {
    const name = error.source.match(/(\w+)\\\.node/)[1];
    const file = path.join(tmp, `${name}.node`);
    fs.writeFileSync(file, bytes);
    assert.throws(() => check(target('darwin-arm64'), file), error, name);
  }
  // A Mach-O header whose load commands run past the end of the file.
  const cut = Buffer.alloc(40);
  cut.writeUInt32LE(0xfeedfacf, 0);
  cut.writeUInt32LE(0x0100000c, 4);
  cut.writeUInt32LE(8, 12);
  cut.writeUInt32LE(3, 16);
  const file = path.join(tmp, 'cut.node');
  fs.writeFileSync(file, cut);
  assert.throws(() => check(target('darwin-arm64'), file), /cut\.node: load command 0 (lies past the end|has a bad size)$/);
});
