// What test/runtimes/exports.mjs needs, in the browser page (bundled in place of
// test/runtimes/host.mjs): the package's two entries as a bundler resolves them for a browser (the
// `browser` condition: wasm-browser.mjs for both), this page's assert, and the suites' helpers
// with a synchronous SHA-256 in place of Node's crypto.
import * as esm from 'consensus-shuffle';
import exportList from '../exports.js';
import assert from './assert.mjs';
import { sha256 } from './sha256.mjs';

export { assert, esm, exportList };
export const cjs = esm.default;

const iota = (n) => Uint32Array.from({ length: n }, (_, i) => i);

// As test/binding/helpers.js's: the Error, its exact message and code (undefined: no code).
function throwsWith(fn, message, code) {
  let thrown;
  try {
    fn();
  } catch (err) {
    thrown = err;
  }
  assert.ok(thrown instanceof Error, `expected an Error, got ${thrown}`);
  if (message instanceof RegExp) assert.match(thrown.message, message);
  else assert.equal(thrown.message, message);
  if (code === undefined) assert.equal(Object.hasOwn(thrown, 'code'), false);
  else assert.equal(thrown.code, code);
}

const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const u32le = (x) => Uint8Array.of(x & 0xff, (x >>> 8) & 0xff, (x >>> 16) & 0xff, x >>> 24);

// compute_shuffled_index of the consensus specs, as test/binding/helpers.js has it.
function computeShuffledIndex(index, count, seed, rounds) {
  let x = BigInt(index);
  const n = BigInt(count);
  for (let r = 0; r < rounds; r++) {
    const roundByte = Uint8Array.of(r & 0xff);
    const pivot = new DataView(sha256(concat(seed, roundByte)).buffer).getBigUint64(0, true) % n;
    const flip = (pivot + n - x) % n;
    const position = x > flip ? x : flip;
    const source = sha256(concat(seed, roundByte, u32le(Number(position >> 8n))));
    const byte = source[Number((position & 0xffn) >> 3n)];
    if ((byte >> Number(position & 7n)) & 1) x = flip;
  }
  return Number(x);
}

export const helpers = { iota, throwsWith, computeShuffledIndex };

export const host = {
  cpu: /^wasm(_\w+)?$/,
  where: () => `${/(HeadlessChrome|Chrome)\/[\d.]+/.exec(navigator.userAgent)?.[0] ?? navigator.userAgent} (browser, consensus-shuffle)`,
  finish(line, status) {
    globalThis.compatResult = { line, status };
  },
};
