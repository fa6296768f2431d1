'use strict';
// A fixed run of every export family through a module, kept as a digest per case: the shuffles of
// lists around the walks' step sizes and around the 256-position blocks, in both directions and
// in place; the calculator's getMany through each page layout (one page up to 2^16 positions, page
// slots up to 2^24, directories above) with few indices per block and with many (whole rounds); the
// selections, whose proposer walks keep each candidate's seed across the rounds. The WebAssembly
// checks run it in children under each CPU choice and compare with the native module.
const crypto = require('node:crypto');

const digest = (array) => crypto.createHash('sha256').update(Buffer.from(array.buffer, array.byteOffset, array.byteLength)).digest('hex');
const seedOf = (k) => Uint8Array.from({ length: 32 }, (_, i) => (i * 37 + 11 * k + 5) & 0xff);
const iota = (n) => Uint32Array.from({ length: n }, (_, i) => i);

function answers(b) {
  const out = {};
  for (const n of [2, 3, 15, 16, 17, 33, 255, 256, 257, 1000, 4099, 65537, 300001]) {
    for (const rounds of [1, 4, 10, 90]) {
      const list = iota(n);
      const seed = seedOf(n + rounds);
      out[`shuffleList ${n} ${rounds}`] = digest(b.shuffleList(list, seed, rounds));
      out[`unshuffleList ${n} ${rounds}`] = digest(b.unshuffleList(list, seed, rounds));
      // Off a 16-byte boundary inside its buffer.
      const inPlace = new Uint32Array(n + 1).subarray(1);
      inPlace.set(list);
      out[`unshuffleListInPlace ${n} ${rounds}`] = digest(b.unshuffleListInPlace(inPlace, seed, rounds));
    }
  }
  for (const [count, indices] of [[40000, 3000], [65536, 500000], [130001, 2000], [5000000, 300000], [2 ** 25 + 3, 4000], [2 ** 32 - 5, 4000]]) {
    const positions = Uint32Array.from({ length: indices }, (_, i) => Number((BigInt(i) * 2654435761n) % BigInt(count)));
    const calculator = new b.ComputeShuffledIndex(seedOf(count % 251), count, 90);
    out[`getMany ${count} ${indices}`] = digest(calculator.getMany(positions));
    // Again, from what the first call cached.
    out[`getMany ${count} ${indices} again`] = digest(calculator.getMany(positions.reverse()));
  }
  const active = iota(100000);
  const balances = Uint16Array.from({ length: active.length }, (_, i) => (i * 7919) % 2049);
  const seeds = Uint8Array.from({ length: 32 * 37 }, (_, i) => (i * 131 + 7) & 0xff);
  out.computeProposerIndicesElectra = digest(b.computeProposerIndicesElectra(seeds, active, balances, 2048e9, 1e9, 90));
  out.computeProposerIndices = digest(b.computeProposerIndices(seeds, active, balances.map((x) => x >> 6), 1, 32e9, 1e9, 90));
  out.computeProposerIndexElectra = b.computeProposerIndexElectra(seedOf(1), active, new Uint16Array(active.length).fill(1), 2048e9, 1e9, 90);
  out.computeSyncCommitteeIndicesElectra = digest(b.computeSyncCommitteeIndicesElectra(seedOf(2), active, balances, 512, 2048e9, 1e9, 90));
  out.computeBalanceWeightedSelection = digest(b.computeBalanceWeightedSelection(seedOf(3), active, balances, 777, true, 2048e9, 1e9, 10));
  return out;
}

module.exports = { answers };
