'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { shuffleList, unshuffleList } = require('../..');
const { computeShuffledIndex, rng, randomBytes, randomIndices, iota, throwsWith } = require('./helpers');

const zeroSeed = new Uint8Array(32);
const seed = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 3);

test('worked examples with the zero seed', () => {
  const cases = [
    { rounds: 10, shuffled: [6, 4, 8, 5, 3, 1, 9, 2, 7, 0], unshuffled: [9, 5, 7, 4, 1, 3, 0, 8, 2, 6] },
    { rounds: 90, shuffled: [5, 3, 9, 8, 2, 6, 7, 1, 4, 0], unshuffled: [9, 7, 4, 1, 8, 0, 5, 6, 3, 2] },
  ];
  for (const { rounds, shuffled, unshuffled } of cases) {
    assert.deepEqual([...shuffleList(iota(10), zeroSeed, rounds)], shuffled, `shuffle, ${rounds} rounds`);
    assert.deepEqual([...unshuffleList(iota(10), zeroSeed, rounds)], unshuffled, `unshuffle, ${rounds} rounds`);
  }
  // Two elements, one round: the zero seed's pivot is 1 and position 1 swaps.
  assert.deepEqual([...shuffleList(iota(2), zeroSeed, 1)], [1, 0]);
  assert.deepEqual([...unshuffleList(iota(2), zeroSeed, 1)], [1, 0]);
});

test('shuffle and unshuffle are inverse around the block boundaries', () => {
  const next = rng(0x5eed);
  for (const n of [0, 1, 2, 3, 255, 256, 257, 511, 512, 513, 4097]) {
    for (const rounds of [1, 10, 90, 255]) {
      const s = randomBytes(next, 32);
      const list = randomIndices(next, n);
      assert.deepEqual(unshuffleList(shuffleList(list, s, rounds), s, rounds), list, `n=${n} rounds=${rounds}`);
      assert.deepEqual(shuffleList(unshuffleList(list, s, rounds), s, rounds), list, `n=${n} rounds=${rounds}`);
    }
  }
});

test('agrees with the per-position reference in both directions', () => {
  const next = rng(42);
  for (const n of [2, 3, 255, 256, 257, 511, 512, 513, 1500]) {
    const s = randomBytes(next, 32);
    const rounds = n > 600 ? 10 : 20;
    const unshuffled = unshuffleList(iota(n), s, rounds);
    const shuffled = shuffleList(iota(n), s, rounds);
    for (let i = 0; i < n; i++) {
      const p = computeShuffledIndex(i, n, s, rounds);
      if (unshuffled[i] !== p) assert.fail(`unshuffle n=${n}: element ${i} is ${unshuffled[i]}, expected ${p}`);
      if (shuffled[p] !== i) assert.fail(`shuffle n=${n}: element ${p} is ${shuffled[p]}, expected ${i}`);
    }
  }
});

test('returns a new array and never modifies its arguments', () => {
  for (const fn of [shuffleList, unshuffleList]) {
    const list = iota(1000);
    const s = seed.slice();
    const out = fn(list, s, 90);
    assert.notEqual(out.buffer, list.buffer);
    assert.deepEqual(list, iota(1000));
    assert.deepEqual(s, seed);
    // Nothing moves, but the result is still a fresh array.
    const same = fn(list, s, 0);
    assert.deepEqual(same, list);
    assert.notEqual(same.buffer, list.buffer);
  }
});

test('reads views with an offset into a larger buffer', () => {
  const backing = new Uint32Array(600).map((_, i) => i * 3);
  const view = backing.subarray(44, 344);
  const seedBacking = new Uint8Array(40);
  seedBacking.set(seed, 5);
  const seedView = seedBacking.subarray(5, 37);
  assert.deepEqual(shuffleList(view, seedView, 90), shuffleList(view.slice(), seed, 90));
  assert.deepEqual(unshuffleList(view, seedView, 90), unshuffleList(view.slice(), seed, 90));
});

test('lists too short to shuffle and zero rounds skip every check', () => {
  const badSeed = new Uint8Array(5);
  for (const fn of [shuffleList, unshuffleList]) {
    assert.deepEqual(fn(new Uint32Array(0), badSeed, 1000), new Uint32Array(0));
    assert.deepEqual(fn(Uint32Array.of(77), badSeed, -1), Uint32Array.of(77));
    assert.deepEqual(fn(iota(5), badSeed, 0), iota(5));
    assert.equal(fn(iota(5), seed, 255).length, 5);
  }
});

test('list shuffle checks, in their fixed order', () => {
  const cases = [
    { seedLength: 31, rounds: 10, message: 'Shuffling seed must be 32 bytes long' },
    { seedLength: 33, rounds: 10, message: 'Shuffling seed must be 32 bytes long' },
    { seedLength: 33, rounds: 300, message: 'Shuffling seed must be 32 bytes long' },
    { seedLength: 32, rounds: 256, message: 'Rounds must be between 0 and 255' },
    { seedLength: 32, rounds: -1, message: 'Rounds must be between 0 and 255' },
  ];
  for (const fn of [shuffleList, unshuffleList]) {
    for (const { seedLength, rounds, message } of cases) {
      throwsWith(() => fn(iota(3), new Uint8Array(seedLength), rounds), message, 'GenericFailure');
    }
  }
});

test('argument readers reject bad arguments in position order', () => {
  const list = iota(4);
  const cases = [
    { args: [], message: 'Failed to create reference from Buffer', code: 'InvalidArg' },
    { args: [[1, 2, 3], seed, 10], message: 'Get TypedArray info failed', code: 'InvalidArg' },
    { args: [new ArrayBuffer(8), seed, 10], message: 'Get TypedArray info failed', code: 'InvalidArg' },
    { args: [new DataView(new ArrayBuffer(8)), seed, 10], message: 'Get TypedArray info failed', code: 'InvalidArg' },
    { args: [new Uint8Array(4), seed, 10], message: 'Expected Uint32Array, got Uint8Array', code: 'InvalidArg' },
    { args: [new Int32Array(4), seed, 10], message: 'Expected Uint32Array, got Int32Array', code: 'InvalidArg' },
    { args: [new Uint8ClampedArray(4), seed, 10], message: 'Expected Uint32Array, got Uint8ClampedArray', code: 'InvalidArg' },
    { args: [new BigUint64Array(4), seed, 10], message: 'Expected Uint32Array, got BigUint64Array', code: 'InvalidArg' },
    { args: [list, new Uint8ClampedArray(32), 10], message: 'Expected Uint8Array, got Uint8ClampedArray', code: 'InvalidArg' },
    { args: [list, new Int8Array(32), 10], message: 'Expected Uint8Array, got Int8Array', code: 'InvalidArg' },
    { args: [list, new Float64Array(32), 10], message: 'Expected Uint8Array, got Float64Array', code: 'InvalidArg' },
    { args: [list, {}, 10], message: 'Get TypedArray info failed', code: 'InvalidArg' },
    { args: [list, seed], message: /^Failed to convert napi value Undefined into signed 32-bit/, code: 'NumberExpected' },
    { args: [list, seed, '10'], message: /^Failed to convert napi value String into signed 32-bit/, code: 'NumberExpected' },
    { args: [list, seed, 10n], message: /^Failed to convert napi value BigInt into signed 32-bit/, code: 'NumberExpected' },
    { args: [list, seed, null], message: /^Failed to convert napi value Null into signed 32-bit/, code: 'NumberExpected' },
    // The first failing argument wins.
    { args: [new Uint8Array(4), new Int8Array(3), 'x'], message: 'Expected Uint32Array, got Uint8Array', code: 'InvalidArg' },
    { args: [list, new Int8Array(3), 'x'], message: 'Expected Uint8Array, got Int8Array', code: 'InvalidArg' },
  ];
  for (const fn of [shuffleList, unshuffleList]) {
    for (const { args, message, code } of cases) throwsWith(() => fn(...args), message, code);
  }
});

test('numbers convert as the host converts them; extra arguments are ignored', () => {
  // 10.9 truncates to 10; 2^32 + 10 wraps to 10.
  const expected = shuffleList(iota(50), seed, 10);
  assert.deepEqual(shuffleList(iota(50), seed, 10.9), expected);
  assert.deepEqual(shuffleList(iota(50), seed, 2 ** 32 + 10), expected);
  assert.deepEqual(shuffleList(iota(50), seed, 10, 'extra', {}), expected);
  // NaN reads as 0 rounds: an unchanged copy.
  assert.deepEqual(shuffleList(iota(50), seed, NaN), iota(50));
});
