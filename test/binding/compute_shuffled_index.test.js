'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { ComputeShuffledIndex, shuffleList, unshuffleList } = require('../..');
const { computeShuffledIndex, rng, randomBytes, iota, throwsWith, builtModule, MODULE_ENTRY } = require('./helpers');

const zeroSeed = new Uint8Array(32);
const seed = Uint8Array.from({ length: 32 }, (_, i) => i * 11 + 5);
const unwrapFailed = 'Failed to unwrap exclusive reference of `ComputeShuffledIndex` type from napi value';

// Test modules (`node scripts/build.js --test-modules`); the emulated arm64 run and the sanitizer
// run point CS_BUILD_DIR at their own builds.
const modules = path.join(process.env.CS_BUILD_DIR || path.join(__dirname, '../../build'), 'test-modules');
function testModule(name, sourceDirs) {
  const built = builtModule(path.join(modules, `${name}.node`), sourceDirs, { except: MODULE_ENTRY });
  return built.skip ? built : { ...built, module: require(built.file) };
}
const probe = testModule('calculator_probe', ['src', 'test/binding/modules/calculator_probe.cpp']);
const foreign = testModule('foreign_wrap', ['test/binding/modules/foreign_wrap.cpp']);

test('worked examples with the zero seed', () => {
  const cases = [
    { rounds: 10, expected: [9, 5, 7, 4, 1, 3, 0, 8, 2, 6] },
    { rounds: 90, expected: [9, 7, 4, 1, 8, 0, 5, 6, 3, 2] },
  ];
  for (const { rounds, expected } of cases) {
    const c = new ComputeShuffledIndex(zeroSeed, 10, rounds);
    assert.deepEqual(Array.from({ length: 10 }, (_, i) => c.get(i)), expected, `${rounds} rounds`);
  }
  assert.equal(new ComputeShuffledIndex(zeroSeed, 1, 90).get(0), 0);
});

test('agrees with unshuffleList and shuffleList around the block boundaries', () => {
  const next = rng(2202);
  for (const n of [1, 2, 255, 256, 257, 511, 512, 513, 3001]) {
    const s = randomBytes(next, 32);
    const rounds = 1 + Math.floor(next() * 100);
    const unshuffled = unshuffleList(iota(n), s, rounds);
    const shuffled = shuffleList(iota(n), s, rounds);
    const c = new ComputeShuffledIndex(s, n, rounds);
    for (let i = 0; i < n; i++) {
      const p = c.get(i);
      if (p !== unshuffled[i]) assert.fail(`n=${n} rounds=${rounds}: get(${i}) is ${p}, unshuffleList has ${unshuffled[i]}`);
      if (shuffled[p] !== i) assert.fail(`n=${n} rounds=${rounds}: shuffleList put ${shuffled[p]} at ${p}, expected ${i}`);
    }
  }
});

test('index counts above 2^31 agree with the per-position reference', () => {
  for (const n of [2 ** 31 + 7, 2 ** 32 - 1]) {
    const c = new ComputeShuffledIndex(seed, n, 90);
    for (const i of [0, 1, 2 ** 31 - 1, n - 1]) assert.equal(c.get(i), computeShuffledIndex(i, n, seed, 90), `n=${n} i=${i}`);
  }
});

test('6,000 scattered gets at an index count of 2^32 - 1 hold memory in proportion to their digests', (t) => {
  // About 540,000 digests (16.5 MiB): the caches hold a few times that, where a page per digest
  // once took 4 GB. The sanitizers' quarantine and shadow memory add their own.
  const limit = (process.env.CONSENSUS_SHUFFLE_SANITIZED ? 1024 : 256) * 1048576;
  if (os.freemem() < 2 * limit) return t.skip(`needs ${(2 * limit) / 1048576} MiB free, ${Math.floor(os.freemem() / 1048576)} MiB are`);
  // A child process, which stops itself once past the limit; the watchdog ends it after 60 s.
  const script = `
    const { ComputeShuffledIndex } = require(${JSON.stringify(path.join(__dirname, '../..'))});
    const n = 2 ** 32 - 1;
    const c = new ComputeShuffledIndex(new Uint8Array(32).fill(5), n, 90);
    c.get(0);
    const base = process.memoryUsage().rss;
    let x = 12345, gets = 0;
    while (gets < 6000 && process.memoryUsage().rss - base <= ${limit}) {
      for (let k = 0; k < 100; k++, gets++) {
        x = (Math.imul(x, 1103515245) + 12345) >>> 0;
        c.get(x % n);
      }
    }
    console.log(JSON.stringify({ gets, grew: process.memoryUsage().rss - base }));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.signal, null, `child killed by ${r.signal}: ${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
  const { gets, grew } = JSON.parse(r.stdout);
  const mib = (bytes) => `${(bytes / 1048576).toFixed(0)} MiB`;
  assert.ok(gets >= 6000 && grew <= limit, `RSS grew by ${mib(grew)} over ${gets} gets (limit ${mib(limit)})`);
});

test('changing the seed array after construction changes nothing', () => {
  const s = seed.slice();
  const c = new ComputeShuffledIndex(s, 1000, 90);
  s.fill(0xff);
  const fresh = new ComputeShuffledIndex(seed, 1000, 90);
  for (let i = 0; i < 1000; i += 37) assert.equal(c.get(i), fresh.get(i), `i=${i}`);
});

test('zero rounds return every index unchanged, even outside the count', () => {
  for (const n of [0, 1, 10]) {
    const c = new ComputeShuffledIndex(seed, n, 0);
    for (const i of [0, 9, 10, 2 ** 32 - 1]) assert.equal(c.get(i), i, `n=${n} i=${i}`);
    assert.equal(c.get(-1), 2 ** 32 - 1, '-1 reads as 2^32 - 1');
  }
});

test('constructor and get errors, in argument order', () => {
  const C = ComputeShuffledIndex;
  const ok = new C(seed, 10, 90);
  const cases = [
    { call: () => new C(), message: 'Get TypedArray info failed', code: 'InvalidArg' },
    { call: () => new C({}, 10, 90), message: 'Get TypedArray info failed', code: 'InvalidArg' },
    { call: () => new C(new ArrayBuffer(32), 10, 90), message: 'Get TypedArray info failed', code: 'InvalidArg' },
    { call: () => new C(new Uint32Array(8), 10, 90), message: 'Expected Uint8Array, got 6', code: 'InvalidArg' },
    { call: () => new C(new Int8Array(32), 'x', 90), message: 'Expected Uint8Array, got 0', code: 'InvalidArg' },
    { call: () => new C(seed, '10', 90), message: /^Failed to convert napi value String into unsigned 32-bit/, code: 'NumberExpected' },
    { call: () => new C(seed, 10), message: /^Failed to convert napi value Undefined into unsigned 32-bit/, code: 'NumberExpected' },
    // The numbers are read before the seed's length is checked.
    { call: () => new C(new Uint8Array(31), 10, null), message: /^Failed to convert napi value Null/, code: 'NumberExpected' },
    { call: () => new C(new Uint8Array(31), 10, 90), message: 'Shuffling seed must be 32 bytes long', code: 'GenericFailure' },
    { call: () => new C(new Uint8Array(33), 10, 0), message: 'Shuffling seed must be 32 bytes long', code: 'GenericFailure' },
    { call: () => new C(new Uint8Array(0), 0, 0), message: 'Shuffling seed must be 32 bytes long', code: 'GenericFailure' },
    // Rounds are hashed as one byte: above 255 they are refused after the seed length, as the list shuffles do.
    { call: () => new C(new Uint8Array(31), 10, 256), message: 'Shuffling seed must be 32 bytes long', code: 'GenericFailure' },
    { call: () => new C(seed, 10, 256), message: 'Rounds must be between 0 and 255', code: 'GenericFailure' },
    { call: () => new C(seed, 0, -1), message: 'Rounds must be between 0 and 255', code: 'GenericFailure' },
    { call: () => new C(seed, 2 ** 32 - 1, 2 ** 32 + 256), message: 'Rounds must be between 0 and 255', code: 'GenericFailure' },
    { call: () => ok.get(), message: /^Failed to convert napi value Undefined into unsigned 32-bit/, code: 'NumberExpected' },
    { call: () => ok.get(10n), message: /^Failed to convert napi value BigInt into unsigned 32-bit/, code: 'NumberExpected' },
    { call: () => ok.get(10), message: 'Index 10 is out of range: the index count is 10', code: 'InvalidArg' },
    { call: () => ok.get(-1), message: 'Index 4294967295 is out of range: the index count is 10', code: 'InvalidArg' },
    { call: () => new C(seed, 0, 1).get(0), message: 'Index 0 is out of range: the index count is 0', code: 'InvalidArg' },
  ];
  for (const { call, message, code } of cases) throwsWith(call, message, code);
  // A refused query leaves the calculator as it was.
  assert.equal(ok.get(9), new C(seed, 10, 90).get(9));
  // 255 rounds are the most there are; 2^32 + 5 reads as 5.
  assert.deepEqual(iota(300).map((i) => new C(seed, 300, 255).get(i)), unshuffleList(iota(300), seed, 255));
  assert.equal(new C(seed, 10, 2 ** 32 + 5).get(3), new C(seed, 10, 5).get(3));
});

test('getMany equals get for every entry: random sets, repeats, empty, cold and warm', () => {
  const next = rng(1313);
  // One page, a flat table of pages and two levels of them; the larger counts leave their digests
  // in the hash table at first.
  for (const [n, rounds, count] of [[1, 90, 3], [10, 10, 40], [3001, 90, 5000], [65537, 10, 300], [(2 ** 20) + 1, 10, 3000], [2 ** 32 - 1, 5, 200]]) {
    const s = randomBytes(next, 32);
    const many = new ComputeShuffledIndex(s, n, rounds);
    const one = new ComputeShuffledIndex(s, n, rounds);
    const indices = new Uint32Array(count);
    for (let i = 0; i < count; i++) indices[i] = i > 0 && next() < 0.1 ? indices[Math.floor(next() * i)] : Math.floor(next() * n);
    for (const pass of ['cold', 'warm']) {
      const out = many.getMany(indices);
      assert.ok(out instanceof Uint32Array && out.length === count && out !== indices);
      for (let i = 0; i < count; i++) {
        if (out[i] !== one.get(indices[i])) assert.fail(`n=${n} ${pass}: getMany gave ${out[i]} for ${indices[i]}, get ${one.get(indices[i])}`);
      }
    }
    assert.equal(many.getMany(indices.subarray(1, 2))[0], computeShuffledIndex(indices[1], n, s, rounds), `n=${n} reference`);
    assert.deepEqual([...many.getMany(new Uint32Array(0))], []);
  }
});

test('getMany results are host memory: transferable, and the argument is left alone', () => {
  const c = new ComputeShuffledIndex(zeroSeed, 10, 10);
  const indices = Uint32Array.of(0, 4, 4, 9);
  const out = c.getMany(indices);
  assert.deepEqual([...out], [9, 1, 1, 6]);
  assert.deepEqual([...indices], [0, 4, 4, 9]);
  assert.equal(out.byteOffset, 0);
  assert.equal(out.buffer.byteLength, 16);
  const moved = structuredClone(out.buffer, { transfer: [out.buffer] });
  assert.deepEqual([...new Uint32Array(moved)], [9, 1, 1, 6]);
  assert.equal(out.length, 0, 'the transfer detached the original');
  // A view into a larger buffer is read from its offset.
  const wide = Uint32Array.of(7, 0, 4, 7);
  assert.deepEqual([...c.getMany(wide.subarray(1, 3))], [9, 1]);
});

test('getMany refusals come before any work', () => {
  const C = ComputeShuffledIndex;
  const ok = new C(seed, 10, 90);
  const cases = [
    { call: () => ok.getMany(), message: 'Get TypedArray info failed', code: 'InvalidArg' },
    { call: () => ok.getMany([0, 1]), message: 'Get TypedArray info failed', code: 'InvalidArg' },
    { call: () => ok.getMany(new Int32Array(2)), message: 'Expected Uint32Array, got 5', code: 'InvalidArg' },
    { call: () => ok.getMany(new Uint8Array(2)), message: 'Expected Uint32Array, got 1', code: 'InvalidArg' },
    { call: () => ok.getMany(Uint32Array.of(1, 12, 10)), message: 'Index 12 is out of range: the index count is 10', code: 'InvalidArg' },
    { call: () => ok.getMany(Uint32Array.of(2 ** 32 - 1)), message: 'Index 4294967295 is out of range: the index count is 10', code: 'InvalidArg' },
    { call: () => new C(seed, 0, 1).getMany(Uint32Array.of(0)), message: 'Index 0 is out of range: the index count is 0', code: 'InvalidArg' },
  ];
  for (const { call, message, code } of cases) throwsWith(call, message, code);
  assert.equal(ok.getMany(Uint32Array.of(9))[0], new C(seed, 10, 90).get(9));
  // Zero rounds: a copy, whatever the entries.
  const zero = new C(seed, 10, 0);
  const indices = Uint32Array.of(3, 10, 2 ** 32 - 1);
  const copy = zero.getMany(indices);
  assert.deepEqual([...copy], [3, 10, 2 ** 32 - 1]);
  assert.notEqual(copy.buffer, indices.buffer);
  assert.deepEqual([...new C(seed, 0, 0).getMany(indices)], [...indices]);
});

test('get and getMany are writable, enumerable, configurable prototype methods', () => {
  for (const name of ['get', 'getMany']) {
    const d = Object.getOwnPropertyDescriptor(ComputeShuffledIndex.prototype, name);
    assert.equal(typeof d.value, 'function', name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
  }
  assert.deepEqual(Object.keys(ComputeShuffledIndex), []);
  assert.equal(ComputeShuffledIndex.name, 'ComputeShuffledIndex');
  class Subclass extends ComputeShuffledIndex {}
  assert.equal(new Subclass(zeroSeed, 10, 10).get(0), 9);
});

// Node checks a class method's receiver against the class before the callback runs, so `get`
// called on any other object fails there; the probe's plain function reaches the callback itself.
test('receivers that are not instances are refused', { skip: probe.skip ?? foreign.skip }, () => {
  throwsWith(() => ComputeShuffledIndex.prototype.get.call({}, 0), 'Illegal invocation', undefined);
  throwsWith(() => ComputeShuffledIndex.prototype.getMany.call({}, new Uint32Array(1)), 'Illegal invocation', undefined);
  const { get, getMany } = probe.module;
  const receivers = [{}, foreign.module.wrapped(), foreign.module.tagged(), new Uint8Array(4), 5, undefined];
  for (const receiver of receivers) {
    // The receiver is examined before the argument.
    for (const arg of [0, 'not a number']) throwsWith(() => get.call(receiver, arg), unwrapFailed, 'InvalidArg');
    for (const arg of [Uint32Array.of(0), 'not an array']) throwsWith(() => getMany.call(receiver, arg), unwrapFailed, 'InvalidArg');
  }
});

// Without `new` the receiver is whatever `this` is: the global object, the module's `exports`, an
// object another module wrapped. Each is refused before anything is read, and nothing is wrapped.
test('the constructor called without new is refused and makes no calculator', { skip: probe.skip ?? foreign.skip }, () => {
  const needsNew = "Class constructor ComputeShuffledIndex cannot be invoked without 'new'";
  const refused = (fn) => {
    throwsWith(fn, needsNew, 'InvalidArg');
    assert.throws(fn, TypeError);
  };
  const { construct, get, calculatorCounts, ComputeShuffledIndex: ProbeClass } = probe.module;
  const before = calculatorCounts();
  const receivers = [undefined, {}, probe.module, foreign.module.wrapped(), foreign.module.tagged()];
  for (const receiver of receivers) {
    for (const fn of [ProbeClass, construct]) {
      refused(() => fn.call(receiver, seed, 10, 90));
      // Refused before the arguments are read.
      refused(() => fn.call(receiver, new Uint8Array(31), 'ten', -1));
    }
    if (receiver && receiver !== probe.module) throwsWith(() => get.call(receiver, 0), unwrapFailed, 'InvalidArg');
  }
  assert.deepEqual(calculatorCounts(), before);
  // The module's own class: neither `exports` nor the global object is wrapped, so later
  // constructions still work.
  const exported = require('../..');
  refused(() => ComputeShuffledIndex(seed, 10, 90));
  refused(() => ComputeShuffledIndex.call(exported, seed, 10, 90));
  refused(() => ComputeShuffledIndex.apply(globalThis, [seed, 10, 90]));
  assert.equal(new ComputeShuffledIndex(seed, 10, 90).get(9), new ProbeClass(seed, 10, 90).get(9));
  assert.equal(get.call(new construct(seed, 10, 90), 9), new ProbeClass(seed, 10, 90).get(9));
  assert.equal(calculatorCounts().made - before.made, 3);
  // A subclass and Reflect.construct give a new target: they construct.
  class Subclass extends ProbeClass {}
  assert.equal(new Subclass(seed, 10, 90).get(9), Reflect.construct(ProbeClass, [seed, 10, 90], Subclass).get(9));
  // Refused arguments make no calculator either.
  const beforeRefused = calculatorCounts();
  throwsWith(() => new construct(new Uint8Array(31), 10, 90), 'Shuffling seed must be 32 bytes long', 'GenericFailure');
  throwsWith(() => new construct(seed, 10, 256), 'Rounds must be between 0 and 255', 'GenericFailure');
  assert.deepEqual(calculatorCounts(), beforeRefused);
});

test('the finaliser frees each calculator once', { skip: probe.skip }, () => {
  // A child process with gc exposed; calculators are freed by collection and by a worker's end.
  const script = `
    const { ComputeShuffledIndex, calculatorCounts } = require(${JSON.stringify(probe.file)});
    const { setImmediate: turn } = require('node:timers/promises');
    const { Worker } = require('node:worker_threads');
    const seed = new Uint8Array(32).fill(7);
    const report = [];
    function churn(count) {
      for (let i = 0; i < count; i++) new ComputeShuffledIndex(seed, 5000, 90).get(i);
    }
    (async () => {
      churn(500);
      report.push(calculatorCounts());
      for (let k = 0; k < 50 && calculatorCounts().freed < 500; k++) { gc(); await turn(); }
      report.push(calculatorCounts());
      const worker = new Worker(
        'const { ComputeShuffledIndex, calculatorCounts } = require(' + JSON.stringify(${JSON.stringify(probe.file)}) + ');' +
        'globalThis.kept = Array.from({ length: 50 }, (_, i) => new ComputeShuffledIndex(new Uint8Array(32), 1000, 10));' +
        'kept.forEach((c, i) => c.get(i));' +
        'require("node:worker_threads").parentPort.postMessage(0); setInterval(() => {}, 1000);',
        { eval: true });
      await new Promise((resolve) => worker.once('message', resolve));
      await worker.terminate();
      report.push(calculatorCounts());
      console.log(JSON.stringify(report));
    })();`;
  const out = execFileSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 60000 });
  const [made, collected, afterWorker] = JSON.parse(out);
  assert.equal(made.made, 500);
  assert.ok(made.freed <= 500);
  assert.deepEqual(collected, { made: 500, freed: 500 });
  assert.deepEqual(afterWorker, { made: 550, freed: 550 }, "a worker's end frees the calculators it kept");
});
