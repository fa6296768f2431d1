'use strict';
// Plain JavaScript implementations of the same algorithms, the baseline the benchmarks compare
// against, with SHA-256 from node:crypto.
const crypto = require('node:crypto');

// SHA-256 from node:crypto, for the selection baseline's random values.
const digest = (buf) => crypto.createHash('sha256').update(buf).digest();

// SHA-256 of the shuffle's one-block messages in plain JavaScript: for inputs this small it is
// faster than a call into node:crypto (about 0.65 us against 1.8 us for crypto.hash here), which
// spends its time crossing into OpenSSL.
const K = Int32Array.from([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);
const W = new Int32Array(64);
// SHA-256 of one padded block held in W[0..15]; the digest's eight big-endian words go to out[at..at+7].
function compress(out, at) {
  for (let t = 16; t < 64; t++) {
    const w15 = W[t - 15], w2 = W[t - 2];
    const s0 = ((w15 >>> 7) | (w15 << 25)) ^ ((w15 >>> 18) | (w15 << 14)) ^ (w15 >>> 3);
    const s1 = ((w2 >>> 17) | (w2 << 15)) ^ ((w2 >>> 19) | (w2 << 13)) ^ (w2 >>> 10);
    W[t] = (W[t - 16] + s0 + W[t - 7] + s1) | 0;
  }
  let a = 0x6a09e667, b = 0xbb67ae85 | 0, c = 0x3c6ef372, d = 0xa54ff53a | 0;
  let e = 0x510e527f, f = 0x9b05688c | 0, g = 0x1f83d9ab, h = 0x5be0cd19;
  for (let t = 0; t < 64; t++) {
    const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
    const t1 = (h + S1 + ((e & f) ^ (~e & g)) + K[t] + W[t]) | 0;
    const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
    const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
    h = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
  }
  out[at] = (a + 0x6a09e667) | 0; out[at + 1] = (b + 0xbb67ae85) | 0;
  out[at + 2] = (c + 0x3c6ef372) | 0; out[at + 3] = (d + 0xa54ff53a) | 0;
  out[at + 4] = (e + 0x510e527f) | 0; out[at + 5] = (f + 0x9b05688c) | 0;
  out[at + 6] = (g + 0x1f83d9ab) | 0; out[at + 7] = (h + 0x5be0cd19) | 0;
}

// The message words of seed || round (the pivot digest, 33 bytes) or seed || round || position as
// 4 little-endian bytes (a source digest, 37 bytes), padded.
function setSeed(seed) {
  for (let i = 0; i < 8; i++) W[i] = (seed[4 * i] << 24) | (seed[4 * i + 1] << 16) | (seed[4 * i + 2] << 8) | seed[4 * i + 3];
}
function setPivotMessage(round) {
  W[8] = (round << 24) | 0x800000;
  W[9] = W[10] = W[11] = W[12] = W[13] = W[14] = 0;
  W[15] = 33 * 8;
}
function setSourceMessage(round, position) {
  W[8] = (round << 24) | ((position & 0xff) << 16) | (((position >>> 8) & 0xff) << 8) | ((position >>> 16) & 0xff);
  W[9] = ((position >>> 24) << 24) | 0x800000;
  W[10] = W[11] = W[12] = W[13] = W[14] = 0;
  W[15] = 37 * 8;
}
const bswap = (w) => ((w >>> 24) | ((w >>> 8) & 0xff00) | ((w & 0xff00) << 8) | (w << 24)) >>> 0;
const pivotOut = new Int32Array(8);
// The pivot: the digest's first 8 bytes as a little-endian integer, modulo the list length.
function pivotOf(round, n) {
  setPivotMessage(round);
  compress(pivotOut, 0);
  return Number(((BigInt(bswap(pivotOut[1])) << 32n) | BigInt(bswap(pivotOut[0]))) % BigInt(n));
}

// The list shuffle as well as plain JavaScript does it: one copy of the input, swapped in place;
// per round the pivot digest and each source digest the round reads, computed once into one array
// of digest words (so that byte j >> 3 of the concatenated digests holds the bit of position j),
// then the two swap loops, branch-free, reading bits with no hashing on the way.
function innerShuffle(input, seed, rounds, forwards) {
  const list = input.slice();
  const n = list.length;
  if (rounds === 0 || n < 2) return list;
  setSeed(seed);
  const sources = new Int32Array(Math.ceil(n / 256) * 8);
  const end = n - 1;
  for (let k = 0; k < rounds; k++) {
    const r = forwards ? k : rounds - 1 - k;
    const pivot = pivotOf(r, n);
    // Pairs (i, pivot - i) below the pivot and (i, end + pivot + 1 - i) above it; the larger
    // position of each pair picks the bit, so only the blocks of those positions are hashed.
    const mirror1 = (pivot + 1) >> 1;
    const mirror2 = (pivot + n + 1) >> 1;
    const blocks = [];
    if (mirror1 > 0) blocks.push((pivot - mirror1 + 1) >>> 8, pivot >>> 8);
    if (mirror2 > pivot + 1) blocks.push((end - (mirror2 - pivot - 1) + 1) >>> 8, end >>> 8);
    for (let b = 0; b < blocks.length; b += 2) {
      for (let block = blocks[b]; block <= blocks[b + 1]; block++) {
        setSourceMessage(r, block);
        compress(sources, block * 8);
      }
    }
    for (let i = 0, j = pivot; i < mirror1; ++i, --j) {
      const byte = j >> 3;
      const d = (list[i] ^ list[j]) & -((sources[byte >> 2] >>> (((3 - (byte & 3)) << 3) + (j & 7))) & 1);
      list[i] ^= d;
      list[j] ^= d;
    }
    for (let i = pivot + 1, j = end; i < mirror2; ++i, --j) {
      const byte = j >> 3;
      const d = (list[i] ^ list[j]) & -((sources[byte >> 2] >>> (((3 - (byte & 3)) << 3) + (j & 7))) & 1);
      list[i] ^= d;
      list[j] ^= d;
    }
  }
  return list;
}

// compute_shuffled_index of the consensus specs: two digests per round, nothing cached.
const sourceOut = new Int32Array(8);
function computeShuffledIndex(index, count, seed, rounds) {
  setSeed(seed);
  for (let r = 0; r < rounds; r++) {
    const pivot = pivotOf(r & 0xff, count);
    const flip = (pivot + count - index) % count;
    const position = Math.max(index, flip);
    setSourceMessage(r & 0xff, Math.floor(position / 256));
    compress(sourceOut, 0);
    const byte = (position % 256) >> 3;
    if ((sourceOut[byte >> 2] >>> (((3 - (byte & 3)) << 3) + (position % 8))) & 1) index = flip;
  }
  return index;
}

module.exports = {
  shuffleList: (list, seed, rounds) => innerShuffle(list, seed, rounds, true),
  unshuffleList: (list, seed, rounds) => innerShuffle(list, seed, rounds, false),
  computeShuffledIndex,
  digest,
};
