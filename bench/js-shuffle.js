'use strict';
// Plain JavaScript implementations of the same algorithms, the baseline the benchmarks compare
// against: SHA-256 from node:crypto, the list walked in place as the native code does.
const crypto = require('node:crypto');

const digest = (buf) => crypto.createHash('sha256').update(buf).digest();

function innerShuffle(input, seed, rounds, forwards) {
  const list = input.slice();
  const n = list.length;
  if (rounds === 0 || n < 2) return list;
  const buf = Buffer.alloc(37);
  buf.set(seed, 0);
  const pivotView = buf.subarray(0, 33);
  let r = forwards ? 0 : rounds - 1;
  for (;;) {
    buf[32] = r;
    const pivot = Number(digest(pivotView).readBigUInt64LE(0) % BigInt(n));
    let mirror = (pivot + 1) >> 1;
    buf.writeUInt32LE(pivot >>> 8, 33);
    let source = digest(buf);
    let byteV = source[(pivot & 0xff) >> 3];
    for (let i = 0, j = pivot; i < mirror; ++i, --j) {
      if ((j & 0xff) === 0xff) {
        buf.writeUInt32LE(j >>> 8, 33);
        source = digest(buf);
      }
      if ((j & 0x07) === 0x07) byteV = source[(j & 0xff) >> 3];
      if ((byteV >> (j & 0x07)) & 0x01) {
        const t = list[i];
        list[i] = list[j];
        list[j] = t;
      }
    }
    mirror = (pivot + n + 1) >> 1;
    const end = n - 1;
    buf.writeUInt32LE(end >>> 8, 33);
    source = digest(buf);
    byteV = source[(end & 0xff) >> 3];
    for (let i = pivot + 1, j = end; i < mirror; ++i, --j) {
      if ((j & 0xff) === 0xff) {
        buf.writeUInt32LE(j >>> 8, 33);
        source = digest(buf);
      }
      if ((j & 0x07) === 0x07) byteV = source[(j & 0xff) >> 3];
      if ((byteV >> (j & 0x07)) & 0x01) {
        const t = list[i];
        list[i] = list[j];
        list[j] = t;
      }
    }
    if (forwards) {
      if (++r === rounds) break;
    } else {
      if (r === 0) break;
      --r;
    }
  }
  return list;
}

// compute_shuffled_index of the consensus specs: two digests per round, nothing cached.
function computeShuffledIndex(index, count, seed, rounds) {
  const buf = Buffer.alloc(37);
  buf.set(seed, 0);
  const pivotView = buf.subarray(0, 33);
  for (let r = 0; r < rounds; r++) {
    buf[32] = r & 0xff;
    const pivot = Number(digest(pivotView).readBigUInt64LE(0) % BigInt(count));
    const flip = (pivot + count - index) % count;
    const position = Math.max(index, flip);
    buf.writeUInt32LE(Math.floor(position / 256), 33);
    const source = digest(buf);
    if ((source[(position % 256) >> 3] >> (position % 8)) & 1) index = flip;
  }
  return index;
}

module.exports = {
  shuffleList: (list, seed, rounds) => innerShuffle(list, seed, rounds, true),
  unshuffleList: (list, seed, rounds) => innerShuffle(list, seed, rounds, false),
  computeShuffledIndex,
  digest,
};
