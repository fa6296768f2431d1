'use strict';
// The WebAssembly build as a caller meets it: the subpath, the main entry's fallback, the CPU
// choice, the background forms, the shipped file's size. The JavaScript suite itself runs against
// the build too (scripts/test-wasm.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { NAMES } = require('../exports');
const { answers } = require('./answers');

const root = path.resolve(__dirname, '../..');
const wasmFile = path.join(root, 'build-wasm', 'Release', 'consensus_shuffle.wasm');
const wasm = require('consensus-shuffle/wasm');
const native = require('../..');

// Runs `script` in a child with `env`, and gives what it printed as JSON.
function child(script, env) {
  const r = spawnSync(process.execPath, ['-e', script], { cwd: root, env: { ...process.env, ...env }, encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr || r.error?.message);
  return JSON.parse(r.stdout);
}

// What the main entry loads in a package folder `dir` (CONSENSUS_SHUFFLE_PREBUILD): its cpu and
// exports, or what it threw.
const mainEntryIn = (dir, env = {}) =>
  child(
    `try { const b = require(${JSON.stringify(root)}); console.log(JSON.stringify({ cpu: b.cpu, keys: Object.keys(b) })); }
     catch (e) { console.log(JSON.stringify({ message: e.message, code: e.code })); }`,
    { CONSENSUS_SHUFFLE_PREBUILD: dir, ...env },
  );

test('the file is at most 300 KB', () => {
  const size = fs.statSync(wasmFile).size;
  assert.ok(size <= 300 * 1024, `${path.relative(root, wasmFile)} is ${size} bytes`);
});

test('consensus-shuffle/wasm gives the native exports in their order, from require and import', async () => {
  assert.deepEqual(Object.keys(wasm), NAMES);
  assert.equal(wasm.cpu, 'wasm_simd128');
  const esm = await import('consensus-shuffle/wasm');
  assert.deepEqual(Object.keys(esm).filter((k) => k !== 'default').sort(), [...NAMES, 'cpu'].sort());
  assert.equal(esm.default, wasm);
  for (const name of NAMES) assert.equal(esm[name], wasm[name], name);
  assert.ok(Object.isFrozen(wasm.ByteCount));
});

test('the main entry falls back to the WebAssembly build only where no native binary loads', (t) => {
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-wasm-'));
  const broken = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-wasm-'));
  t.after(() => [empty, broken].forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
  fs.mkdirSync(path.join(broken, 'build', 'Release'), { recursive: true });
  fs.writeFileSync(path.join(broken, 'build', 'Release', 'consensus_shuffle.node'), 'not a shared library');
  for (const dir of [empty, broken]) {
    assert.deepEqual(mainEntryIn(dir), { cpu: 'wasm_simd128', keys: NAMES }, dir === empty ? 'no binary' : 'a binary that cannot be opened');
    const off = mainEntryIn(dir, { CONSENSUS_SHUFFLE_WASM: '0' });
    assert.match(off.message, /^consensus-shuffle: no built module loads on /);
  }
  // A native binary that loads is used, and one that refuses a CPU choice is not replaced either.
  assert.doesNotMatch(mainEntryIn(root).cpu, /^wasm/);
  const refused = mainEntryIn(root, { CONSENSUS_SHUFFLE_CPU: 'wasm' });
  assert.equal(refused.code, 'GenericFailure');
  assert.match(refused.message, /^CONSENSUS_SHUFFLE_CPU=wasm names no CPU choice/);
});

test('CONSENSUS_SHUFFLE_CPU: wasm_simd128 by default, wasm forces the portable forms, any other is refused', () => {
  const load = (cpu) =>
    child(
      `try { console.log(JSON.stringify({ cpu: require('consensus-shuffle/wasm').cpu })); }
       catch (e) { console.log(JSON.stringify({ message: e.message, code: e.code })); }`,
      { CONSENSUS_SHUFFLE_CPU: cpu },
    );
  assert.deepEqual(load('wasm'), { cpu: 'wasm' });
  assert.deepEqual(load('wasm_simd128'), { cpu: 'wasm_simd128' });
  assert.deepEqual(load(''), { cpu: 'wasm_simd128' });
  assert.deepEqual(load('avx2'), {
    message: 'CONSENSUS_SHUFFLE_CPU=avx2 cannot run on this build; it runs wasm, wasm_simd128',
    code: 'GenericFailure',
  });
  const unknown = load('portable');
  assert.equal(unknown.code, 'GenericFailure');
  assert.match(unknown.message, /^CONSENSUS_SHUFFLE_CPU=portable names no CPU choice; the names are wasm, /);
});

test('both CPU choices give the native answers of every export family', () => {
  const want = answers(native);
  for (const cpu of ['wasm', 'wasm_simd128']) {
    const got = child(
      `const b = require('consensus-shuffle/wasm');
       console.log(JSON.stringify({ cpu: b.cpu, answers: require('./test/wasm/answers.js').answers(b) }));`,
      { CONSENSUS_SHUFFLE_CPU: cpu },
    );
    assert.equal(got.cpu, cpu);
    const wrong = Object.keys(want).filter((k) => got.answers[k] !== want[k]);
    assert.deepEqual(wrong, [], `${cpu}: the cases that differ from the native module`);
  }
});

test('a 2^20-index list and a calculator give the native answers', () => {
  const seed = Uint8Array.from({ length: 32 }, (_, i) => (i * 37 + 11) & 0xff);
  const list = Uint32Array.from({ length: 1 << 20 }, (_, i) => i);
  for (const fn of ['shuffleList', 'unshuffleList']) assert.deepEqual(wasm[fn](list, seed, 90), native[fn](list, seed, 90), fn);
  const positions = Uint32Array.from({ length: 4096 }, (_, i) => (i * 2654435761) >>> 12);
  const count = 2 ** 32 - 5;
  assert.deepEqual(
    new wasm.ComputeShuffledIndex(seed, count, 90).getMany(positions),
    new native.ComputeShuffledIndex(seed, count, 90).getMany(positions),
  );
});

// The list shuffles' results are copied out of the module's memory into a new ArrayBuffer: each
// must be a buffer of its own, of exactly its indices, that reads as JavaScript last wrote it when
// it comes back as an argument (the module keeps no copy of it that could be stale).
test("a list shuffle's result is a buffer of its own, read afresh when passed back", () => {
  const seed = Uint8Array.from({ length: 32 }, (_, i) => (i * 29 + 5) & 0xff);
  for (const n of [0, 1, 2, 33, 1000]) {
    const list = Uint32Array.from({ length: n }, (_, i) => i * 7 + 1);
    const a = wasm.unshuffleList(list, seed, 90);
    const b = wasm.unshuffleList(list, seed, 90);
    for (const r of [a, b]) {
      assert.ok(r instanceof Uint32Array, `n=${n}`);
      assert.deepEqual([r.byteOffset, r.buffer.byteLength, r.buffer instanceof ArrayBuffer], [0, 4 * n, true], `n=${n}`);
    }
    assert.notEqual(a.buffer, b.buffer, `n=${n}`);
    assert.deepEqual(a, native.unshuffleList(list, seed, 90), `n=${n}`);
    assert.deepEqual(wasm.shuffleList(a, seed, 90), list, `n=${n}`);
    if (n === 0) continue;
    a[0] ^= 0xffff;
    b.reverse();
    for (const r of [a, b]) {
      assert.deepEqual(wasm.shuffleList(r, seed, 90), native.shuffleList(r, seed, 90), `n=${n}, written`);
      const copy = r.slice();
      assert.deepEqual(wasm.shuffleListInPlace(r, seed, 90), native.shuffleListInPlace(copy, seed, 90), `n=${n}, in place`);
    }
  }
});

test('the background forms settle after the call returns, with the synchronous result or error', async () => {
  const seed = new Uint8Array(32).fill(3);
  const list = Uint32Array.from({ length: 1000 }, (_, i) => i * 3);
  let settled = false;
  const pending = wasm.asyncShuffleList(list, seed, 90).then((r) => {
    settled = true;
    return r;
  });
  list.fill(0); // copied at the call: a later write changes nothing
  assert.equal(settled, false);
  assert.deepEqual(await pending, native.shuffleList(Uint32Array.from({ length: 1000 }, (_, i) => i * 3), seed, 90));
  await assert.rejects(wasm.asyncUnshuffleList(list, new Uint8Array(31), 90), (err) => {
    assert.equal(err.message, 'Shuffling seed must be 32 bytes long');
    return true;
  });
});

test('a result beyond the memory is refused before any work, and the module goes on', () => {
  const args = [new Uint8Array(32), Uint32Array.of(0, 1, 2, 3), new Uint16Array(4).fill(1), 2 ** 32 - 1, 32, 1, 10];
  for (let i = 0; i < 2; i++) {
    assert.throws(() => wasm.computeSyncCommitteeIndicesElectra(...args), {
      message: 'Cannot allocate a result of 4294967295 indices',
      code: 'GenericFailure',
    });
  }
  assert.equal(wasm.computeSyncCommitteeIndicesElectra(...args.slice(0, 3), 3, 32, 1, 10).length, 3);
});
