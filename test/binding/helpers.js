'use strict';
// Shared test helpers: a straightforward reference of the consensus specs' loops, and seeded randomness.
const crypto = require('node:crypto');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const sha256 = (...parts) => crypto.createHash('sha256').update(Buffer.concat(parts.map((p) => Buffer.from(p)))).digest();

function u32le(x) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(x >>> 0);
  return b;
}

// compute_shuffled_index of the consensus specs, one digest at a time, with BigInt where the
// numbers can leave 32 bits.
function computeShuffledIndex(index, count, seed, rounds) {
  let x = BigInt(index);
  const n = BigInt(count);
  for (let r = 0; r < rounds; r++) {
    const roundByte = Buffer.from([r & 0xff]);
    const pivot = sha256(seed, roundByte).readBigUInt64LE(0) % n;
    const flip = (pivot + n - x) % n;
    const position = x > flip ? x : flip;
    const source = sha256(seed, roundByte, u32le(Number(position >> 8n)));
    const byte = source[Number((position & 0xffn) >> 3n)];
    if ((byte >> Number(position & 7n)) & 1) x = flip;
  }
  return Number(x);
}

// The selection loop of the consensus specs, one shuffled position computed from scratch per
// candidate and the random digest of each block (uint_to_bytes of the uint64 i // 16 or i // 32),
// from candidate `start` on.
function referenceSample(count, seed, active, balances, byteCount, maxEffectiveBalance, increment, rounds, start = 0) {
  const n = active.length;
  const q = Math.trunc(maxEffectiveBalance / increment);
  const two = byteCount === require('../..').ByteCount.Two;
  const maxRandom = two ? 65535 : 255;
  const perDigest = two ? 16 : 32;
  const out = [];
  let d;
  for (let i = start; out.length < count; i++) {
    const v = active[computeShuffledIndex(i % n, n, seed, rounds)];
    if (d === undefined || i % perDigest === 0) {
      const block = Buffer.alloc(8);
      block.writeBigUInt64LE(BigInt(Math.floor(i / perDigest)));
      d = sha256(seed, block);
    }
    const r = two ? d.readUInt16LE(2 * (i % 16)) : d[i % 32];
    if (maxRandom * balances[v] >= r * q) out.push(v);
  }
  return out;
}

// Small deterministic generator (mulberry32), so that a failing case can be replayed.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function randomBytes(next, length) {
  const out = new Uint8Array(length);
  for (let i = 0; i < length; i++) out[i] = Math.floor(next() * 256);
  return out;
}

function randomIndices(next, length) {
  const out = new Uint32Array(length);
  for (let i = 0; i < length; i++) out[i] = Math.floor(next() * 4294967296);
  return out;
}

const iota = (n) => Uint32Array.from({ length: n }, (_, i) => i);

// Asserts that `fn` throws an Error with exactly this message and code (code `undefined` means
// the property is absent).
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

// Loads the package in a child whose node-gyp-build looks in `dir` (CONSENSUS_SHUFFLE_PREBUILD) and
// gives what the load threw.
function loadFrom(dir, env = {}) {
  const script = `try { require(${JSON.stringify(path.resolve(__dirname, '../..'))}); console.log('null'); } catch (e) {
    console.log(JSON.stringify({ message: e.message, code: e.code, cause: e.cause && { message: e.cause.message, code: e.cause.code } })); }`;
  const r = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, CONSENSUS_SHUFFLE_PREBUILD: dir, ...env }, encoding: 'utf8', timeout: 60000,
  });
  assert.equal(r.status, 0, r.stderr || r.error?.message);
  return JSON.parse(r.stdout);
}

// A test module the suites load beside the package (built by `node scripts/build.js --test-modules`,
// which `npm run test:js` runs): `{ file, skip: false }` when it is built and no older than any
// C++ source in `sourceDirs` (folders or files) but those in `except`, else `{ file, skip: reason }`.
// Under CI (CI=true) a missing or stale module fails the suite that loads it instead of skipping
// its tests.
const root = path.resolve(__dirname, '../..');
// The module entry: the module and the fault module link it, no test module does, and the build
// relinks none of those when it changes.
const MODULE_ENTRY = ['src/binding/module.cpp', 'src/binding/function_table.inc'];
function newestSource(p, except) {
  if (except.has(p)) return 0;
  if (!fs.statSync(p).isDirectory()) return fs.statSync(p).mtimeMs;
  let newest = 0;
  for (const entry of fs.readdirSync(p, { withFileTypes: true })) {
    const at = path.join(p, entry.name);
    if (entry.isDirectory()) newest = Math.max(newest, newestSource(at, except));
    else if (/\.(cpp|h|inc|def)$/.test(entry.name) && !except.has(at)) newest = Math.max(newest, fs.statSync(at).mtimeMs);
  }
  return newest;
}
function builtModule(file, sourceDirs, { except = [] } = {}) {
  const name = path.relative(root, file);
  // The WebAssembly runs (scripts/test-wasm.js) test that build alone: a native test module beside
  // it would check the native build's host, not emnapi's.
  if (process.env.CS_TEST_WASM === '1') return { file, skip: `${name} is native; the WebAssembly run loads none` };
  const excepted = new Set(except.map((p) => path.resolve(root, p)));
  const stale = () => fs.statSync(file).mtimeMs < Math.max(...sourceDirs.map((d) => newestSource(path.resolve(root, d), excepted)));
  const why = !fs.existsSync(file) ? `${name} is not built` : stale() ? `${name} is older than its sources` : null;
  if (!why) return { file, skip: false };
  const reason = `${why}; build it with \`node scripts/build.js --test-modules\``;
  if (/^(1|true)$/i.test(process.env.CI ?? '')) throw new Error(`${reason} (under CI a missing or stale test module fails)`);
  return { file, skip: reason };
}

module.exports = { sha256, u32le, computeShuffledIndex, referenceSample, rng, randomBytes, randomIndices, iota, throwsWith, loadFrom, builtModule, MODULE_ENTRY };
