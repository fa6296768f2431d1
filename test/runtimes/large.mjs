// A mainnet-sized known answer for the platform checks: shuffles and unshuffles 2^20 indices at 90
// rounds and prints FNV-1a checksums of both results, which scripts/test-prebuilds.js compares with
// the host build's. Runs under any runtime with Node-API and node:module.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { shuffleList, unshuffleList } = require('../../index.js');

const seed = Uint8Array.from({ length: 32 }, (_, i) => (i * 29 + 7) & 0xff);
const indices = Uint32Array.from({ length: 1 << 20 }, (_, i) => i);

function checksum(array) {
  const bytes = new Uint8Array(array.buffer, array.byteOffset, array.byteLength);
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0;
  return h.toString(16).padStart(8, '0');
}

const shuffled = shuffleList(indices, seed, 90);
const unshuffled = unshuffleList(shuffled, seed, 90);
if (!unshuffled.every((v, i) => v === i)) throw new Error('unshuffleList did not invert shuffleList');
console.log(`large: shuffleList ${checksum(shuffled)} unshuffleList ${checksum(unshuffleList(indices, seed, 90))}`);
