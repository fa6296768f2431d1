'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  computeProposerIndexElectra,
  computeProposerIndex,
  computeProposerIndicesElectra,
  computeProposerIndices,
  ByteCount,
} = require('../..');
const { rng, randomBytes, iota, throwsWith } = require('./helpers');

const four = iota(4);
const weighted = Uint16Array.of(0, 32, 16, 8);

// Validators from a range wider than the list, in no order; most at 32 increments of 2048, a
// quarter anywhere from 0 to 2048, so that slots examine from one to a few hundred candidates.
function validators(next, n) {
  const balances = Uint16Array.from({ length: 3 * n }, () => (next() < 0.75 ? 32 : Math.floor(next() * 2049)));
  const active = Uint32Array.from({ length: n }, () => Math.floor(next() * balances.length));
  return { active, balances };
}

test('entry j is the single proposer of seed j, for both widths', () => {
  const next = rng(21);
  for (const n of [1, 7, 1000]) {
    const { active, balances } = validators(next, n);
    for (const rounds of [0, 10, 90]) {
      for (const k of [0, 1, 32, 64]) {
        const seeds = randomBytes(next, 32 * k);
        const slot = (j) => seeds.subarray(32 * j, 32 * j + 32);
        const electra = computeProposerIndicesElectra(seeds, active, balances, 2048e9, 1e9, rounds);
        assert.ok(electra instanceof Uint32Array);
        assert.equal(electra.length, k);
        const expected = Array.from({ length: k }, (_, j) => computeProposerIndexElectra(slot(j), active, balances, 2048e9, 1e9, rounds));
        assert.deepEqual([...electra], expected, `n=${n} rounds=${rounds} k=${k}`);
        assert.deepEqual(computeProposerIndices(seeds, active, balances, ByteCount.Two, 2048e9, 1e9, rounds), electra);
        const one = computeProposerIndices(seeds, active, balances, ByteCount.One, 2048e9, 1e9, rounds);
        const expectedOne = Array.from({ length: k }, (_, j) => computeProposerIndex(slot(j), active, balances, ByteCount.One, 2048e9, 1e9, rounds));
        assert.deepEqual([...one], expectedOne, `8-bit n=${n} rounds=${rounds} k=${k}`);
      }
    }
  }
});

test('the result is a fresh array on its own whole buffer, and the seeds may be a view', () => {
  const next = rng(3);
  const { active, balances } = validators(next, 300);
  const backing = randomBytes(next, 32 * 5 + 3);
  const seeds = backing.subarray(3);  // 5 seeds at an odd offset
  const out = computeProposerIndicesElectra(seeds, active, balances, 2048e9, 1e9, 90);
  assert.equal(out.byteOffset, 0);
  assert.equal(out.buffer.byteLength, 4 * 5);
  assert.deepEqual([...out], [...computeProposerIndicesElectra(Uint8Array.from(seeds), active, balances, 2048e9, 1e9, 90)]);
});

test('no seeds give an empty array, even with no active validators', () => {
  for (const active of [new Uint32Array(0), four]) {
    const out = computeProposerIndicesElectra(new Uint8Array(0), active, weighted, 2048e9, 1e9, 90);
    assert.ok(out instanceof Uint32Array);
    assert.equal(out.length, 0);
    assert.equal(computeProposerIndices(new Uint8Array(0), active, weighted, ByteCount.One, 2048e9, 1e9, 90).length, 0);
  }
});

test('refusals come in the single forms\' order, the seeds\' length where they check the seed', () => {
  const two = new Uint8Array(64);
  const quotient = (limit, width, got) =>
    `maxEffectiveBalance / effectiveBalanceIncrement must be at most ${limit} in magnitude with ${width} random values, got ${got}`;
  const cases = [
    [() => computeProposerIndicesElectra(new Uint8Array(33), four, weighted, 32, 1, 10), 'Seeds must be a multiple of 32 bytes long, got 33'],
    [() => computeProposerIndices(new Uint8Array(31), four, weighted, ByteCount.One, 32, 1, 10), 'Seeds must be a multiple of 32 bytes long, got 31'],
    // The seeds' length before the rounds, the rounds before everything else.
    [() => computeProposerIndicesElectra(new Uint8Array(33), new Uint32Array(0), weighted, 32, 0, 256), 'Seeds must be a multiple of 32 bytes long, got 33'],
    [() => computeProposerIndicesElectra(two, new Uint32Array(0), weighted, 32, 0, 256), 'Rounds must be between 0 and 255'],
    [() => computeProposerIndices(new Uint8Array(0), four, weighted, ByteCount.Two, 32, 1, -1), 'Rounds must be between 0 and 255'],
    [() => computeProposerIndicesElectra(two, new Uint32Array(0), weighted, 32, 0, 10), 'ActiveIndices must not be empty when at least one index is drawn'],
    [() => computeProposerIndicesElectra(two, four, weighted, 32, 0, 10), 'effectiveBalanceIncrement must not be 0'],
    [() => computeProposerIndicesElectra(new Uint8Array(0), four, weighted, 32, NaN, 10), 'effectiveBalanceIncrement must not be 0'],
    [() => computeProposerIndicesElectra(two, four, weighted, -(2 ** 63), -1, 10), 'maxEffectiveBalance / effectiveBalanceIncrement does not fit in a signed 64-bit integer'],
    [() => computeProposerIndicesElectra(two, four, weighted, 140739635871745, 1, 10), quotient(140739635871744, '16-bit', 140739635871745)],
    [() => computeProposerIndices(two, four, weighted, ByteCount.One, 2 ** 62, 1, 10), quotient('36170086419038336', '8-bit', '4611686018427387904')],
    // With q 0 every first candidate is accepted; with 0 rounds the first is position 0.
    [() => computeProposerIndicesElectra(two, Uint32Array.of(9, 1), weighted, 1, 2, 0), 'Validator index 9 of ActiveIndices is beyond the end of effectiveBalanceIncrements (length 4)'],
  ];
  for (const [fn, message] of cases) throwsWith(fn, message, 'GenericFailure');

  const u32 = 'Failed to convert napi value Undefined into unsigned 32-bit integer';
  const kinds = [
    [() => computeProposerIndicesElectra(new Uint8ClampedArray(32), four, weighted, 32, 1, 0), 'Expected Uint8Array, got 2', 'InvalidArg'],
    [() => computeProposerIndicesElectra(two, Int32Array.of(0), weighted, 32, 1, 0), 'Expected Uint32Array, got 5', 'InvalidArg'],
    [() => computeProposerIndicesElectra(two, four, Uint32Array.of(0), 32, 1, 0), 'Expected Uint16Array, got 6', 'InvalidArg'],
    [() => computeProposerIndicesElectra(two, four, weighted, 32, 1), u32, 'NumberExpected'],
    [() => computeProposerIndices(two, four, weighted, 0, 32, 1, 0), 'value `0` does not match any variant of enum `ByteCount`', 'InvalidArg'],
    [() => computeProposerIndices(two, four, weighted, ByteCount.One, 32, 1), u32, 'NumberExpected'],
  ];
  for (const [fn, message, code] of kinds) throwsWith(fn, message, code);
});

test('a validator without a balance fails the call as the first slot to meet one', () => {
  // q is 0: each slot's proposer is its first candidate. Over 12 validators, 10 and 11 without a
  // balance, the call fails as the single calls slot after slot would.
  const next = rng(8);
  const active = iota(12);
  const balances = new Uint16Array(10).fill(1);
  let failed = 0;
  for (let trial = 0; trial < 30; trial++) {
    const seeds = randomBytes(next, 32 * 8);
    let expected;
    for (let j = 0; j < 8 && expected === undefined; j++) {
      try {
        computeProposerIndexElectra(seeds.subarray(32 * j, 32 * j + 32), active, balances, 0, 1, 10);
      } catch (err) {
        expected = err.message;
      }
    }
    if (expected === undefined) {
      assert.equal(computeProposerIndicesElectra(seeds, active, balances, 0, 1, 10).length, 8);
    } else {
      failed++;
      throwsWith(() => computeProposerIndicesElectra(seeds, active, balances, 0, 1, 10), expected, 'GenericFailure');
    }
  }
  assert.ok(failed > 0 && failed < 30);
});
