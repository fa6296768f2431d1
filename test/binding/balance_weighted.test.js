'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  computeBalanceWeightedSelection,
  computeSyncCommitteeIndicesElectra,
  computeProposerIndexElectra,
  unshuffleList,
} = require('../..');
const { sha256, computeShuffledIndex, rng, randomBytes, iota, throwsWith } = require('./helpers');

const SLOTS_PER_EPOCH = 32;

// compute_balance_weighted_selection and compute_balance_weighted_acceptance of the consensus
// specs, candidate by candidate, with effective balances in Gwei (increment * increments) and
// BigInt arithmetic. compute_shuffled_index and the random digests are pure functions of their
// inputs, so they are kept once computed.
function referenceSelection(seed, indices, increments, size, shuffleIndices, maxEffectiveBalance, increment, rounds) {
  const MAX_RANDOM_VALUE = 2n ** 16n - 1n;
  const total = indices.length;
  assert.ok(total > 0 || size === 0);
  const shuffled = new Map();
  const digests = new Map();
  const selected = [];
  for (let i = 0; selected.length < size; i++) {
    let next = i % total;
    if (shuffleIndices) {
      if (!shuffled.has(next)) shuffled.set(next, computeShuffledIndex(next, total, seed, rounds));
      next = shuffled.get(next);
    }
    const candidate = indices[next];
    const block = Math.floor(i / 16);
    if (!digests.has(block)) {
      const bytes = Buffer.alloc(8); // uint_to_bytes(uint64(i // 16))
      bytes.writeBigUInt64LE(BigInt(block));
      digests.set(block, sha256(seed, bytes));
    }
    const offset = (i % 16) * 2;
    const randomValue = BigInt(digests.get(block).readUInt16LE(offset)); // bytes_to_uint64, little-endian
    const effectiveBalance = BigInt(increments[candidate]) * BigInt(increment);
    if (effectiveBalance * MAX_RANDOM_VALUE >= BigInt(maxEffectiveBalance) * randomValue) selected.push(candidate);
  }
  return selected;
}

// A committee-like candidate list: `n` distinct validators of a registry of `registrySize`, in no
// particular order.
function permutedSubset(next, registrySize, n) {
  const registry = iota(registrySize);
  for (let i = registrySize - 1; i > 0; i--) {
    const j = Math.floor(next() * (i + 1));
    [registry[i], registry[j]] = [registry[j], registry[i]];
  }
  return registry.slice(0, n);
}

const registrySize = 3000;
const balanceKinds = {
  'all equal': () => 32,
  mixed: (next) => Math.floor(next() * 65),
  'mostly zero': (next) => (next() < 0.9 ? 0 : 64),
};

test('both traversals agree with the consensus specs\' definition, for candidates drawn from a larger registry', () => {
  const next = rng(1414);
  const indices = permutedSubset(next, registrySize, 400);
  for (const [kind, balance] of Object.entries(balanceKinds)) {
    const increments = Uint16Array.from({ length: registrySize }, () => balance(next));
    for (const rounds of [0, 10, 90]) {
      const seed = randomBytes(next, 32);
      for (const size of [0, 1, 300]) {
        for (const shuffleIndices of [true, false]) {
          const got = computeBalanceWeightedSelection(seed, indices, increments, size, shuffleIndices, 64e9, 1e9, rounds);
          const want = referenceSelection(seed, indices, increments, size, shuffleIndices, 64e9, 1e9, rounds);
          assert.ok(got instanceof Uint32Array);
          assert.deepEqual([...got], want, `${kind} balances, rounds ${rounds}, size ${size}, shuffleIndices ${shuffleIndices}`);
        }
      }
    }
  }
  // The Electra constants: 32 of 2048 increments accept one candidate in 64.
  const seed = randomBytes(next, 32);
  const increments = new Uint16Array(registrySize).fill(32);
  for (const shuffleIndices of [true, false]) {
    const got = computeBalanceWeightedSelection(seed, indices, increments, 64, shuffleIndices, 2048e9, 1e9, 10);
    assert.deepEqual([...got], referenceSelection(seed, indices, increments, 64, shuffleIndices, 2048e9, 1e9, 10));
  }
});

test('shuffled, it is the Electra sync committee, and with size 1 the Electra proposer', () => {
  const next = rng(7);
  for (const n of [1, 5, 300]) {
    const indices = permutedSubset(next, registrySize, n);
    const increments = Uint16Array.from({ length: registrySize }, () => balanceKinds.mixed(next));
    for (const rounds of [0, 10, 90]) {
      const seed = randomBytes(next, 32);
      for (const size of [0, 1, 40, 512]) {
        assert.deepEqual(
          computeBalanceWeightedSelection(seed, indices, increments, size, true, 2048e9, 1e9, rounds),
          computeSyncCommitteeIndicesElectra(seed, indices, increments, size, 2048e9, 1e9, rounds),
          `n ${n}, rounds ${rounds}, size ${size}`,
        );
      }
      const [proposer] = computeBalanceWeightedSelection(seed, indices, increments, 1, true, 64e9, 1e9, rounds);
      assert.equal(proposer, computeProposerIndexElectra(seed, indices, increments, 64e9, 1e9, rounds));
    }
  }
});

test('in order, the rounds change nothing: the list is taken as it stands', () => {
  const next = rng(3);
  const indices = permutedSubset(next, registrySize, 700);
  const increments = Uint16Array.from({ length: registrySize }, () => balanceKinds.mixed(next));
  const seed = randomBytes(next, 32);
  const inOrder = computeBalanceWeightedSelection(seed, indices, increments, 200, false, 64e9, 1e9, 90);
  for (const rounds of [0, 10, 255]) {
    assert.deepEqual(computeBalanceWeightedSelection(seed, indices, increments, 200, false, 64e9, 1e9, rounds), inOrder);
  }
  assert.deepEqual(computeBalanceWeightedSelection(seed, indices, increments, 200, true, 64e9, 1e9, 0), inOrder);
  // Nothing is drawn, so an empty list is no fault.
  assert.equal(computeBalanceWeightedSelection(seed, new Uint32Array(0), increments, 0, false, 64e9, 1e9, 90).length, 0);
});

// compute_committee of the consensus specs, position by position: committee `index` of `count`
// over the shuffled order, where committee position j holds indices[compute_shuffled_index(j)].
function computeCommittee(indices, seed, index, count, rounds) {
  const n = indices.length;
  const start = Math.floor((n * index) / count);
  const end = Math.floor((n * (index + 1)) / count);
  const out = [];
  for (let j = start; j < end; j++) out.push(indices[computeShuffledIndex(j, n, seed, rounds)]);
  return out;
}

test('a slot\'s committees are one subarray of the epoch\'s unshuffled list, and its PTC is drawn from it', () => {
  const next = rng(2026);
  const rounds = 10;
  for (const n of [1000, 1024, 77]) {
    const indices = permutedSubset(next, registrySize, n);
    const seed = randomBytes(next, 32);
    const shuffling = unshuffleList(indices, seed, rounds);
    for (const committeesPerSlot of [1, 3, 64]) {
      for (const slot of [0, 1, 17, 31]) {
        // get_beacon_committee for each committee of the slot, concatenated as get_ptc does.
        const concatenated = [];
        for (let k = 0; k < committeesPerSlot; k++) {
          const index = (slot % SLOTS_PER_EPOCH) * committeesPerSlot + k;
          concatenated.push(...computeCommittee(indices, seed, index, committeesPerSlot * SLOTS_PER_EPOCH, rounds));
        }
        const c = committeesPerSlot;
        const start = Math.floor((n * slot * c) / (SLOTS_PER_EPOCH * c));
        const end = Math.floor((n * (slot + 1) * c) / (SLOTS_PER_EPOCH * c));
        const candidates = shuffling.subarray(start, end);
        const where = `n ${n}, ${c} committees per slot, slot ${slot}`;
        assert.deepEqual([...candidates], concatenated, where);
        // The committee count cancels out: the same bounds as floor(n * s / 32).
        assert.deepEqual([start, end], [Math.floor((n * slot) / 32), Math.floor((n * (slot + 1)) / 32)], where);
      }
    }
    // The PTC of slot 5, drawn from that subarray without a copy.
    const candidates = shuffling.subarray(Math.floor((n * 5) / 32), Math.floor((n * 6) / 32));
    const increments = Uint16Array.from({ length: registrySize }, () => balanceKinds.mixed(next));
    const ptcSeed = randomBytes(next, 32);
    assert.deepEqual(
      [...computeBalanceWeightedSelection(ptcSeed, candidates, increments, 512, false, 64e9, 1e9, rounds)],
      referenceSelection(ptcSeed, [...candidates], increments, 512, false, 64e9, 1e9, rounds),
      `PTC, n ${n}`,
    );
  }
});

test('refusals, in argument order and then in the selections\' order, before any work', () => {
  const zeroSeed = new Uint8Array(32);
  const four = iota(4);
  const weighted = Uint16Array.of(0, 32, 16, 8);
  const call = (...args) => () => computeBalanceWeightedSelection(...args);
  const boolean = (kind) => `Failed to convert napi value ${kind} into boolean`;
  const quotient = 'maxEffectiveBalance / effectiveBalanceIncrement must be at most 140739635871744 in magnitude with 16-bit random values, got 140739635871745';
  const rows = [
    // The readers, in argument order.
    [call(new Uint8ClampedArray(32), four, weighted, 4, true, 32, 1, 0), 'Expected Uint8Array, got 2', 'InvalidArg'],
    [call(zeroSeed, [0, 1], weighted, 4, true, 32, 1, 0), 'Get TypedArray info failed', 'InvalidArg'],
    [call(zeroSeed, four, Uint32Array.of(0, 32, 16, 8), 4, true, 32, 1, 0), 'Expected Uint16Array, got 6', 'InvalidArg'],
    [call(zeroSeed, four, weighted, '4', true, 32, 1, 0), 'Failed to convert napi value String into unsigned 32-bit integer', 'NumberExpected'],
    [call(zeroSeed, four, weighted, 4, 1, 32, 1, 0), boolean('Number'), 'BooleanExpected'],
    [call(zeroSeed, four, weighted, 4, 'true', 32, 1, 0), boolean('String'), 'BooleanExpected'],
    [call(zeroSeed, four, weighted, 4, null, 32, 1, 0), boolean('Null'), 'BooleanExpected'],
    [call(zeroSeed, four, weighted, 4, new Boolean(true), 32, 1, 0), boolean('Object'), 'BooleanExpected'],
    [call(zeroSeed, four, weighted, 4), boolean('Undefined'), 'BooleanExpected'],
    // A bad boolean is reported before the seed's length, which no reader checks.
    [call(new Uint8Array(31), four, weighted, 4, 0, 32, 1, 0), boolean('Number'), 'BooleanExpected'],
    [call(zeroSeed, four, weighted, 4, false, 32n, 1, 0), 'Failed to convert napi value BigInt into signed 64-bit integer', 'NumberExpected'],
    [call(zeroSeed, four, weighted, 4, false, 32, 1), 'Failed to convert napi value Undefined into unsigned 32-bit integer', 'NumberExpected'],
    // What the selection cannot work with, in its order; rounds are checked in order too.
    [call(new Uint8Array(31), four, weighted, 4, false, 32, 1, 256), 'Shuffling seed must be 32 bytes long', 'GenericFailure'],
    [call(zeroSeed, new Uint32Array(0), weighted, 4, false, 32, 0, 256), 'Rounds must be between 0 and 255', 'GenericFailure'],
    [call(zeroSeed, four, weighted, 0, false, 32, 1, -1), 'Rounds must be between 0 and 255', 'GenericFailure'],
    [call(zeroSeed, new Uint32Array(0), weighted, 1, true, 32, 0, 10), 'ActiveIndices must not be empty when at least one index is drawn', 'GenericFailure'],
    [call(zeroSeed, four, weighted, 4, false, 32, 0, 10), 'effectiveBalanceIncrement must not be 0', 'GenericFailure'],
    [call(zeroSeed, four, weighted, 4, true, 32, NaN, 10), 'effectiveBalanceIncrement must not be 0', 'GenericFailure'],
    [call(zeroSeed, four, weighted, 4, false, -(2 ** 63), -1, 10), 'maxEffectiveBalance / effectiveBalanceIncrement does not fit in a signed 64-bit integer', 'GenericFailure'],
    [call(zeroSeed, four, weighted, 4, false, 140739635871745, 1, 10), quotient, 'GenericFailure'],
    // Found when reached: q is 0, so every candidate is accepted until validator 9 comes up.
    [call(zeroSeed, Uint32Array.of(0, 1, 9, 2), weighted, 4, false, 1, 2, 0), 'Validator index 9 of ActiveIndices is beyond the end of effectiveBalanceIncrements (length 4)', 'GenericFailure'],
  ];
  for (const [fn, message, code] of rows) throwsWith(fn, message, code);
  // The same list is fine while the validator without a balance is not reached.
  assert.deepEqual([...computeBalanceWeightedSelection(zeroSeed, Uint32Array.of(0, 1, 9, 2), weighted, 2, false, 1, 2, 0)], [0, 1]);
  // Extra arguments are ignored.
  assert.deepEqual([...computeBalanceWeightedSelection(zeroSeed, four, weighted, 4, false, 32, 1, 0, 'extra')], [1, 2, 1, 2]);
});
