'use strict';
// Plain JavaScript selection loops, the baseline of the `selection` benchmarks: each candidate's
// shuffled position computed from scratch with bench/js-shuffle.js's per-position
// computeShuffledIndex (two digests a round), and random values from node:crypto. The balance-weighted
// selection in order (the payload timeliness committee) computes nothing but the random digests.
const { computeShuffledIndex, digest } = require('./js-shuffle');

// Counts the digests computed, for the benchmark report.
const counter = { digests: 0, candidates: 0 };

function sampleCandidates(count, seed, active, balances, byteCount, maxEffectiveBalance, increment, rounds, shuffleIndices = true) {
  const n = active.length;
  const q = Math.trunc(maxEffectiveBalance / increment);
  const two = byteCount !== 1;
  const maxRandom = two ? 65535 : 255;
  const perDigest = two ? 16 : 32;
  const input = Buffer.alloc(40);
  input.set(seed, 0);
  const out = new Uint32Array(count);
  let accepted = 0;
  let random;
  for (let i = 0; accepted < count; i++) {
    let v;
    if (shuffleIndices) {
      v = active[computeShuffledIndex(i % n, n, seed, rounds)];
      counter.digests += 2 * rounds;
    } else {
      v = active[i % n];
    }
    counter.candidates++;
    const k = i % perDigest;
    if (k === 0) {
      input.writeBigUInt64LE(BigInt(Math.floor(i / perDigest)), 32);
      random = digest(input);
      counter.digests++;
    }
    const r = two ? random[2 * k] | (random[2 * k + 1] << 8) : random[k];
    if (maxRandom * balances[v] >= r * q) out[accepted++] = v;
  }
  return out;
}

module.exports = {
  counter,
  sampleCandidates,
  computeProposerIndexElectra: (seed, active, balances, maxEffectiveBalance, increment, rounds) =>
    sampleCandidates(1, seed, active, balances, 2, maxEffectiveBalance, increment, rounds)[0],
  computeProposerIndex: (seed, active, balances, byteCount, maxEffectiveBalance, increment, rounds) =>
    sampleCandidates(1, seed, active, balances, byteCount, maxEffectiveBalance, increment, rounds)[0],
  computeSyncCommitteeIndicesElectra: (seed, active, balances, size, maxEffectiveBalance, increment, rounds) =>
    sampleCandidates(size, seed, active, balances, 2, maxEffectiveBalance, increment, rounds),
  computeBalanceWeightedSelection: (seed, indices, balances, size, shuffleIndices, maxEffectiveBalance, increment, rounds) =>
    sampleCandidates(size, seed, indices, balances, 2, maxEffectiveBalance, increment, rounds, shuffleIndices),
};
