'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  computeProposerIndexElectra,
  computeProposerIndex,
  computeSyncCommitteeIndicesElectra,
  computeSyncCommitteeIndices,
  ByteCount,
} = require('../..');
const { rng, randomBytes, iota, throwsWith, referenceSample } = require('./helpers');

const zeroSeed = new Uint8Array(32);
const four = iota(4);
const weighted = Uint16Array.of(0, 32, 16, 8);

// Balances below 64 increments, a fifth of them 0 unless `minBalance` is given.
function randomCase(next, n, minBalance = 0) {
  const balance = () => (minBalance === 0 && next() < 0.2 ? 0 : minBalance + Math.floor(next() * (64 - minBalance)));
  const balances = Uint16Array.from({ length: n + 3 }, balance);
  const active = Uint32Array.from({ length: n }, () => Math.floor(next() * balances.length));
  return { seed: randomBytes(next, 32), active, balances };
}

test('worked examples', () => {
  assert.deepEqual([...computeSyncCommitteeIndices(zeroSeed, four, weighted, ByteCount.One, 4, 32, 1, 0)], [1, 3, 1, 1]);
  assert.deepEqual([...computeSyncCommitteeIndicesElectra(zeroSeed, four, weighted, 4, 32, 1, 0)], [1, 2, 1, 2]);
  assert.equal(computeProposerIndex(zeroSeed, four, weighted, ByteCount.One, 32, 1, 0), 1);
  assert.equal(computeProposerIndexElectra(zeroSeed, four, weighted, 32, 1, 0), 1);
  // With the shuffle: positions 0..3 map to 9, 5, 7, 4 and the third candidate is refused.
  const sixteens = new Uint16Array(110).fill(16);
  assert.deepEqual([...computeSyncCommitteeIndices(zeroSeed, iota(10), sixteens, ByteCount.One, 3, 32, 1, 10)], [9, 5, 4]);
  const hundreds = Uint32Array.from({ length: 10 }, (_, i) => 100 + i);
  assert.deepEqual([...computeSyncCommitteeIndices(zeroSeed, hundreds, sixteens, ByteCount.One, 3, 32, 1, 10)], [109, 105, 104]);
});

test('agrees with the reference loop, the counter wrapping round short lists', () => {
  const next = rng(77);
  for (const n of [1, 3, 7, 40, 300]) {
    for (const byteCount of [ByteCount.One, ByteCount.Two]) {
      for (const [maxEffectiveBalance, increment] of [[32e9, 1e9], [64e9, 1e9], [-5, 1]]) {
        // No zero balances: the reference is slow, and the C++ suite covers them.
        const { seed, active, balances } = randomCase(next, n, 8);
        const size = 24;
        const got = computeSyncCommitteeIndices(seed, active, balances, byteCount, size, maxEffectiveBalance, increment, 10);
        const want = referenceSample(size, seed, active, balances, byteCount, maxEffectiveBalance, increment, 10);
        assert.deepEqual([...got], want, `n=${n} byteCount=${byteCount} q=${maxEffectiveBalance / increment}`);
      }
    }
  }
});

test('the general forms with ByteCount.Two equal the Electra forms', () => {
  const next = rng(5);
  for (const n of [1, 10, 1000]) {
    const { seed, active, balances } = randomCase(next, n);
    for (const rounds of [0, 10, 90]) {
      assert.equal(
        computeProposerIndex(seed, active, balances, ByteCount.Two, 64e9, 1e9, rounds),
        computeProposerIndexElectra(seed, active, balances, 64e9, 1e9, rounds),
      );
      assert.deepEqual(
        computeSyncCommitteeIndices(seed, active, balances, ByteCount.Two, 50, 64e9, 1e9, rounds),
        computeSyncCommitteeIndicesElectra(seed, active, balances, 50, 64e9, 1e9, rounds),
      );
    }
  }
});

test('committees are prefixes of larger ones, and a committee of one is the proposer', () => {
  const next = rng(11);
  for (const byteCount of [ByteCount.One, ByteCount.Two]) {
    const { seed, active, balances } = randomCase(next, 500);
    const big = computeSyncCommitteeIndices(seed, active, balances, byteCount, 128, 32e9, 1e9, 90);
    for (const k of [0, 1, 2, 17, 127, 128]) {
      assert.deepEqual(computeSyncCommitteeIndices(seed, active, balances, byteCount, k, 32e9, 1e9, 90), big.slice(0, k), `k=${k}`);
    }
    assert.equal(computeProposerIndex(seed, active, balances, byteCount, 32e9, 1e9, 90), big[0]);
  }
  const { seed, active, balances } = randomCase(next, 500);
  const electra = computeSyncCommitteeIndicesElectra(seed, active, balances, 64, 32e9, 1e9, 90);
  assert.equal(computeProposerIndexElectra(seed, active, balances, 32e9, 1e9, 90), electra[0]);
});

test('a committee of size 0 is an empty Uint32Array', () => {
  for (const out of [
    computeSyncCommitteeIndicesElectra(zeroSeed, four, weighted, 0, 32, 1, 90),
    computeSyncCommitteeIndices(zeroSeed, four, weighted, ByteCount.One, 0, 32, 1, 90),
    // Nothing is drawn, so an empty active list is no fault.
    computeSyncCommitteeIndicesElectra(zeroSeed, new Uint32Array(0), new Uint16Array(0), 0, 32, 1, 90),
  ]) {
    assert.ok(out instanceof Uint32Array);
    assert.equal(out.length, 0);
  }
});

test('repeats appear: the counter wraps round, and an index may stand twice in the list', () => {
  const committee = computeSyncCommitteeIndicesElectra(zeroSeed, iota(5), new Uint16Array(5).fill(32), 512, 32e9, 1e9, 90);
  assert.equal(committee.length, 512);
  assert.equal(new Set(committee).size, 5);
  // Index 3 stands twice, and holds the only balance: every member is 3.
  const twice = computeSyncCommitteeIndices(zeroSeed, Uint32Array.of(0, 3, 1, 3), Uint16Array.of(0, 0, 0, 32), ByteCount.One, 8, 32, 1, 10);
  assert.deepEqual([...twice], new Array(8).fill(3));
});

test('arguments are positional: the Electra arguments passed to the general form', () => {
  throwsWith(
    () => computeSyncCommitteeIndices(zeroSeed, four, weighted, 512, 32e9, 1e9, 90),
    'value `512` does not match any variant of enum `ByteCount`',
    'InvalidArg',
  );
});

test('argument readers fail on the first bad argument, in position order', () => {
  const u32 = 'Failed to convert napi value Undefined into unsigned 32-bit integer';
  const cases = [
    [() => computeProposerIndexElectra(new Uint8ClampedArray(32), four, weighted, 32, 1, 0), 'Expected Uint8Array, got 2', 'InvalidArg'],
    [() => computeProposerIndexElectra(zeroSeed, Int32Array.of(0), weighted, 32, 1, 0), 'Expected Uint32Array, got 5', 'InvalidArg'],
    [() => computeProposerIndexElectra(zeroSeed, four, Uint32Array.of(0, 32, 16, 8), 32, 1, 0), 'Expected Uint16Array, got 6', 'InvalidArg'],
    // The seed is read first, so its error wins over the balances'.
    [() => computeProposerIndexElectra(Uint16Array.of(1), four, [], 32, 1, 0), 'Expected Uint8Array, got 4', 'InvalidArg'],
    [() => computeProposerIndexElectra(zeroSeed.buffer, four, weighted, 32, 1, 0), 'Get TypedArray info failed', 'InvalidArg'],
    [() => computeProposerIndexElectra(zeroSeed, four, weighted, '32', 1, 0), 'Failed to convert napi value String into signed 64-bit integer', 'NumberExpected'],
    [() => computeProposerIndexElectra(zeroSeed, four, weighted, 32, 1n, 0), 'Failed to convert napi value BigInt into signed 64-bit integer', 'NumberExpected'],
    [() => computeProposerIndexElectra(zeroSeed, four, weighted, 32, 1), u32, 'NumberExpected'],
    [() => computeProposerIndex(zeroSeed, four, weighted, ByteCount.One, 32, 1), u32, 'NumberExpected'],
    [() => computeProposerIndex(zeroSeed, four, weighted, 0, 32, 1, 0), 'value `0` does not match any variant of enum `ByteCount`', 'InvalidArg'],
    [
      () => computeProposerIndex(zeroSeed, four, weighted, 'One', 32, 1, 0),
      'Failed to convert napi value into enum `ByteCount`. NumberExpected, Failed to convert napi value String into signed 32-bit integer',
      'NumberExpected',
    ],
    [() => computeSyncCommitteeIndicesElectra(zeroSeed, four, weighted, null, 32, 1, 0), 'Failed to convert napi value Null into unsigned 32-bit integer', 'NumberExpected'],
    [() => computeSyncCommitteeIndices(zeroSeed, four, weighted, ByteCount.Two, 4, 32, 1), u32, 'NumberExpected'],
    [() => computeSyncCommitteeIndices(), 'Get TypedArray info failed', 'InvalidArg'],
  ];
  for (const [fn, message, code] of cases) throwsWith(fn, message, code);
  // Extra arguments are ignored.
  assert.equal(computeProposerIndexElectra(zeroSeed, four, weighted, 32, 1, 0, 'extra', {}), 1);
});

test('arguments that break a precondition are refused with an Error', () => {
  const quotient = (limit, width, got) =>
    `maxEffectiveBalance / effectiveBalanceIncrement must be at most ${limit} in magnitude with ${width} random values, got ${got}`;
  const cases = [
    [() => computeProposerIndexElectra(new Uint8Array(31), four, weighted, 32, 1, 10), 'Shuffling seed must be 32 bytes long'],
    [() => computeSyncCommitteeIndicesElectra(new Uint8Array(33), four, weighted, 0, 32, 1, 0), 'Shuffling seed must be 32 bytes long'],
    [() => computeProposerIndex(zeroSeed, new Uint32Array(0), weighted, ByteCount.One, 32, 1, 10), 'ActiveIndices must not be empty when at least one index is drawn'],
    [() => computeSyncCommitteeIndicesElectra(zeroSeed, new Uint32Array(0), weighted, 1, 32, 1, 10), 'ActiveIndices must not be empty when at least one index is drawn'],
    // Rounds come after the seed length and before everything else, even when nothing is drawn.
    [() => computeProposerIndexElectra(new Uint8Array(31), four, weighted, 32, 1, 256), 'Shuffling seed must be 32 bytes long'],
    [() => computeProposerIndexElectra(zeroSeed, four, weighted, 32, 1, 256), 'Rounds must be between 0 and 255'],
    [() => computeProposerIndex(zeroSeed, new Uint32Array(0), weighted, ByteCount.One, 32, 0, -1), 'Rounds must be between 0 and 255'],
    [() => computeSyncCommitteeIndicesElectra(zeroSeed, four, weighted, 0, 32, 1, 2 ** 32 - 1), 'Rounds must be between 0 and 255'],
    [() => computeSyncCommitteeIndices(zeroSeed, four, weighted, ByteCount.Two, 4, 32, 1, 1000), 'Rounds must be between 0 and 255'],
    [() => computeProposerIndexElectra(zeroSeed, four, weighted, 32, 0, 10), 'effectiveBalanceIncrement must not be 0'],
    // A value that reads as 0: NaN converts to 0.
    [() => computeSyncCommitteeIndices(zeroSeed, four, weighted, ByteCount.One, 4, 32, NaN, 10), 'effectiveBalanceIncrement must not be 0'],
    [() => computeProposerIndexElectra(zeroSeed, four, weighted, -(2 ** 63), -1, 10), 'maxEffectiveBalance / effectiveBalanceIncrement does not fit in a signed 64-bit integer'],
    [() => computeProposerIndexElectra(zeroSeed, four, weighted, 140739635871745, 1, 10), quotient(140739635871744, '16-bit', 140739635871745)],
    [() => computeProposerIndexElectra(zeroSeed, four, weighted, -140739635871745, 1, 10), quotient(140739635871744, '16-bit', -140739635871745)],
    [() => computeProposerIndex(zeroSeed, four, weighted, ByteCount.One, 2 ** 62, 1, 10), quotient('36170086419038336', '8-bit', '4611686018427387904')],
    // q is 0 here, so every candidate is accepted until index 9 is reached.
    [
      () => computeSyncCommitteeIndicesElectra(zeroSeed, Uint32Array.of(0, 1, 9, 2), weighted, 4, 1, 2, 0),
      'Validator index 9 of ActiveIndices is beyond the end of effectiveBalanceIncrements (length 4)',
    ],
    [() => computeProposerIndexElectra(zeroSeed, Uint32Array.of(4294967295), weighted, 32, 1, 90), 'Validator index 4294967295 of ActiveIndices is beyond the end of effectiveBalanceIncrements (length 4)'],
  ];
  for (const [fn, message] of cases) throwsWith(fn, message, 'GenericFailure');
  // The quotient at its limit is accepted, and so is an index beyond the balances that is never reached.
  assert.equal(typeof computeProposerIndexElectra(zeroSeed, four, new Uint16Array(4).fill(65535), 140739635871744, 1, 0), 'number');
  assert.deepEqual([...computeSyncCommitteeIndicesElectra(zeroSeed, Uint32Array.of(0, 1, 9, 2), weighted, 2, 1, 2, 0)], [0, 1]);
  // Nothing was left broken.
  assert.deepEqual([...computeSyncCommitteeIndicesElectra(zeroSeed, four, weighted, 4, 32, 1, 0)], [1, 2, 1, 2]);
});

test('a committee too large to allocate is refused with an Error, not an abort', (t) => {
  // A 16 GiB result in a process held to 4 GiB of address space.
  const script = `
    const b = require(${JSON.stringify(path.resolve(__dirname, '../..'))});
    try {
      b.computeSyncCommitteeIndicesElectra(new Uint8Array(32), Uint32Array.of(0, 1, 2, 3), new Uint16Array(4).fill(1), 2 ** 32 - 1, 32, 1, 10);
      console.log('no error');
    } catch (e) {
      console.log(JSON.stringify({ message: e.message, code: e.code }));
    }`;
  const run = (body) => spawnSync('/bin/sh', ['-c', 'ulimit -v 4194304 && exec "$0" -e "$1"', process.execPath, body], { encoding: 'utf8' });
  if (process.platform === 'win32' || run('1').status !== 0) return t.skip('no ulimit -v here');
  // Its memory reservation alone is larger; test/wasm checks its refusal without the limit.
  if (require('../..').cpu.startsWith('wasm')) return t.skip('a WebAssembly memory does not fit in 4 GiB of address space');
  const child = run(script);
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), { message: 'Cannot allocate a result of 4294967295 indices', code: 'GenericFailure' });
});
