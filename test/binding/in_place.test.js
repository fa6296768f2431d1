'use strict';
// shuffleListInPlace and unshuffleListInPlace: the list shuffles' permutation written into the
// caller's array, the list shuffles' refusals before any write.
const test = require('node:test');
const assert = require('node:assert/strict');
const { shuffleList, unshuffleList, shuffleListInPlace, unshuffleListInPlace } = require('../..');
const { rng, randomBytes, randomIndices, iota, throwsWith } = require('./helpers');
const { seed, checkCases, noWorkCases, argumentCases, roundsCases } = require('./list_cases');

const forms = [
  { name: 'shuffleListInPlace', run: shuffleListInPlace, copying: shuffleList },
  { name: 'unshuffleListInPlace', run: unshuffleListInPlace, copying: unshuffleList },
];

test('the same array comes back, permuted as the copying forms permute it', () => {
  const next = rng(0x1a9ace);
  // Around the 256-position blocks, and long enough for the wide walks' aligned steps.
  for (const n of [2, 3, 31, 255, 256, 257, 513, 1000, 4097, 70000]) {
    for (const rounds of [1, 10, 90, 255]) {
      const s = randomBytes(next, 32);
      const list = randomIndices(next, n);
      for (const { name, run, copying } of forms) {
        const array = list.slice();
        assert.equal(run(array, s, rounds), array, `${name}: the argument itself`);
        assert.deepEqual(array, copying(list, s, rounds), `${name} n=${n} rounds=${rounds}`);
      }
      const array = list.slice();
      unshuffleListInPlace(shuffleListInPlace(array, s, rounds), s, rounds);
      assert.deepEqual(array, list, `n=${n} rounds=${rounds}: the inverse`);
    }
  }
});

test('a view is shuffled within its bounds, whatever its offset', () => {
  // Offsets around a 64-byte line, so that the wide walks' lead steps meet every alignment.
  const n = 1500;
  for (let offset = 0; offset <= 17; offset++) {
    for (const { name, run, copying } of forms) {
      const backing = new Uint32Array(offset + n + 17).fill(0xdeadbeef);
      const view = backing.subarray(offset, offset + n);
      view.set(iota(n));
      run(view, seed, 90);
      assert.deepEqual(view, copying(iota(n), seed, 90), `${name}, offset ${offset}`);
      const outside = [...backing.subarray(0, offset), ...backing.subarray(offset + n)];
      assert.ok(outside.every((x) => x === 0xdeadbeef), `${name}, offset ${offset}: a word outside the view was written`);
    }
  }
});

test('an array on a SharedArrayBuffer is shuffled in place', () => {
  for (const { name, run, copying } of forms) {
    const shared = new Uint32Array(new SharedArrayBuffer(4 * 5000));
    shared.set(iota(5000));
    assert.equal(run(shared, seed, 90), shared);
    assert.deepEqual([...shared], [...copying(iota(5000), seed, 90)], name);
  }
});

test('a seed inside the list\'s own buffer reads as it was at the call', () => {
  for (const { name, run, copying } of forms) {
    const list = randomIndices(rng(7), 3000);
    // The seed is the list's first eight indices: the shuffle rewrites them.
    const aliased = new Uint8Array(list.buffer, 0, 32);
    const want = copying(list, aliased.slice(), 90);
    run(list, aliased, 90);
    assert.deepEqual(list, want, name);
  }
});

test('a refused call leaves the array as it was', () => {
  for (const { name, run } of forms) {
    for (const { seedLength, rounds, message } of checkCases) {
      const list = iota(300);
      throwsWith(() => run(list, new Uint8Array(seedLength), rounds), message, 'GenericFailure');
      assert.deepEqual(list, iota(300), `${name}, seed of ${seedLength} bytes, ${rounds} rounds`);
    }
    const bytes = (v) => Buffer.from(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
    for (const { args, message, code } of argumentCases) {
      const before = ArrayBuffer.isView(args[0]) ? bytes(args[0]) : undefined;
      throwsWith(() => run(...args), message, code);
      if (before) assert.deepEqual(bytes(args[0]), before, `${name}: ${message}`);
    }
  }
});

test('lists too short to shuffle, zero rounds and detached arrays come back untouched', () => {
  for (const { name, run } of forms) {
    for (const { list, seedLength, rounds } of noWorkCases) {
      const array = list.slice();
      assert.equal(run(array, new Uint8Array(seedLength), rounds), array);
      assert.deepEqual(array, list, `${name}: ${list.length} elements, ${rounds} rounds`);
    }
    // A detached array reads as empty, as in the copying forms: nothing is checked.
    const detached = iota(100);
    structuredClone(detached.buffer, { transfer: [detached.buffer] });
    assert.equal(run(detached, new Uint8Array(3), 1000), detached);
    assert.equal(detached.length, 0);
  }
});

test('rounds convert as the copying forms convert them; extra arguments are ignored', () => {
  for (const { name, run, copying } of forms) {
    for (const { rounds, readsAs } of roundsCases) {
      assert.deepEqual(run(iota(50), seed, rounds), copying(iota(50), seed, readsAs), `${name}, ${rounds} rounds`);
    }
    assert.deepEqual(run(iota(50), seed, 10, 'extra', {}), copying(iota(50), seed, 10));
  }
});
