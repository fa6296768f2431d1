'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { shuffleList, unshuffleList } = require('../..');
const { computeShuffledIndex, rng, randomBytes, randomIndices, iota, throwsWith } = require('./helpers');
const { seed, checkCases, noWorkCases, argumentCases, roundsCases } = require('./list_cases');

const zeroSeed = new Uint8Array(32);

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
  for (const fn of [shuffleList, unshuffleList]) {
    for (const { list, seedLength, rounds } of noWorkCases) {
      const out = fn(list, new Uint8Array(seedLength), rounds);
      assert.deepEqual(out, list, `${fn.name}: ${list.length} elements, ${rounds} rounds`);
      if (list.length > 0) assert.notEqual(out.buffer, list.buffer);
    }
    assert.equal(fn(iota(5), seed, 255).length, 5);
  }
});

test('list shuffle checks, in their fixed order', () => {
  for (const fn of [shuffleList, unshuffleList]) {
    for (const { seedLength, rounds, message } of checkCases) {
      throwsWith(() => fn(iota(3), new Uint8Array(seedLength), rounds), message, 'GenericFailure');
    }
  }
});

test('argument readers reject bad arguments in position order', () => {
  for (const fn of [shuffleList, unshuffleList]) {
    for (const { args, message, code } of argumentCases) throwsWith(() => fn(...args), message, code);
  }
});

test('numbers convert as the host converts them; extra arguments are ignored', () => {
  for (const fn of [shuffleList, unshuffleList]) {
    for (const { rounds, readsAs } of roundsCases) {
      assert.deepEqual(fn(iota(50), seed, rounds), fn(iota(50), seed, readsAs), `${fn.name}, ${rounds} rounds`);
    }
  }
  assert.deepEqual(shuffleList(iota(50), seed, 10, 'extra', {}), shuffleList(iota(50), seed, 10));
  // NaN reads as 0 rounds: an unchanged copy.
  assert.deepEqual(shuffleList(iota(50), seed, NaN), iota(50));
});
