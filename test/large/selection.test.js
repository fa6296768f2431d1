'use strict';
// Selections that take minutes of work rather than memory: a committee drawn past 2^32 candidates.
const test = require('node:test');
const assert = require('node:assert/strict');
const { computeSyncCommitteeIndicesElectra, ByteCount } = require('../..');
const { sha256, iota, referenceSample } = require('../binding/helpers');

const zeroSeed = new Uint8Array(32);

test('candidates are counted in 64 bits: a committee that runs past 2^32 candidates', { skip: process.env.CS_TEST_EMULATED && 'takes minutes emulated' }, () => {
  // With every balance 0 only a zero random value accepts, one candidate in 65,536: entry 65,530
  // of this committee is the first past 2^32 candidates, where a 32-bit counter starts again
  // from position 0 and random block 0 (and gives 90, entry 0, instead of 987).
  const active = iota(1000);
  const zeros = new Uint16Array(1000);
  const got = computeSyncCommitteeIndicesElectra(zeroSeed, active, zeros, 70000, 32, 1, 0);
  assert.equal(got.length, 70000);
  // The whole committee, as the engine tests' reference loop (test/support/reference.h) draws it.
  const bytes = Buffer.from(got.buffer, got.byteOffset, got.byteLength);
  assert.equal(sha256(bytes).toString('hex'), '7c2046003440ce7fb56fd457f82d7559f52868f83e16ff9ce9944e5c0024ac6f');
  // The consensus specs' loop here: the first entries, and across 2^32 from candidate 4,294,405,647, which
  // that reference found to be entry 65,520.
  assert.deepEqual([...got.subarray(0, 12)], referenceSample(12, zeroSeed, active, zeros, ByteCount.Two, 32, 1, 0));
  const across = referenceSample(16, zeroSeed, active, zeros, ByteCount.Two, 32, 1, 0, 4294405647);
  assert.deepEqual([...got.subarray(65520, 65536)], across);
  assert.equal(got[65530], 987);
});
