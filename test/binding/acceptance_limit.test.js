'use strict';
// A candidate exactly at the limit, effective_balance * MAX_RANDOM_VALUE ==
// max_effective_balance * random_value, is accepted. Every selection form, both widths of random
// value, under every CPU choice this machine runs: the fixtures are validators at the maximum
// balance (balance == max / increment) and seeds whose candidate's random value is the largest
// (255 or 65535), found with the reference below. Taking `>=` for `>` anywhere would pass the
// candidate over and choose another.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { sha256, computeShuffledIndex } = require('./helpers');

const root = path.resolve(__dirname, '../..');
// Seeds are sha256(`acceptance limit ${i}`); `at` is the candidate whose random value is the
// largest (searched over i from 0, the first digest's candidates).
const seedOf = (i) => sha256(`acceptance limit ${i}`);
const fixtures = {
  one: [706, 721, 1170].map((i) => ({ seed: seedOf(i), at: 0 })),
  two: [117542, 192889, 196597].map((i) => ({ seed: seedOf(i), at: 0 })),
  // In the second group of eight of the vector test.
  twoLater: [{ seed: seedOf(2515), at: 9 }],
};

// 64 distinct validators of a registry of 200, every one at `q` increments, the maximum: every
// candidate is accepted, and only those whose random value is the largest are at the limit.
const n = 64;
const active = Array.from({ length: n }, (_, i) => (i * 37 + 5) % 200);

function randomValue(seed, i, two) {
  const block = Buffer.alloc(8);
  block.writeBigUInt64LE(BigInt(Math.floor(i / (two ? 16 : 32))));
  const d = sha256(seed, block);
  return two ? d.readUInt16LE(2 * (i % 16)) : d[i % 32];
}

// The consensus specs' sampling loop, with the acceptance test `>=` or, to check the fixtures,
// `>`.
function reference({ seed, count, two, q, shuffled = true, rounds = 10, strict = false }) {
  const maxRandom = two ? 65535 : 255;
  const out = [];
  for (let i = 0; out.length < count; i++) {
    const v = active[shuffled ? computeShuffledIndex(i % n, n, seed, rounds) : i % n];
    const lhs = maxRandom * q;
    const rhs = randomValue(seed, i, two) * q;
    if (strict ? lhs > rhs : lhs >= rhs) out.push(v);
  }
  return out;
}

// Each form: the call made in the child (over `b`, `ByteCount`, the fixture's `seed` or `seeds`,
// `active`, `balances`) and its answer by the reference.
const size = 24;
const forms = [];
for (const [width, two] of [['One', false], ['Two', true]]) {
  const seeds = two ? fixtures.two : fixtures.one;
  forms.push(
    { name: `computeProposerIndex, ${width}`, seed: seeds[0], q: 32,
      call: `b.computeProposerIndex(seed, active, balances(32), b.ByteCount.${width}, 32e9, 1e9, 10)`,
      want: (s, strict) => reference({ seed: s.seed, count: 1, two, q: 32, strict })[0] },
    { name: `computeSyncCommitteeIndices, ${width}`, seed: seeds[1],
      call: `[...b.computeSyncCommitteeIndices(seed, active, balances(32), b.ByteCount.${width}, ${size}, 32e9, 1e9, 10)]`,
      want: (s, strict) => reference({ seed: s.seed, count: size, two, q: 32, strict }) },
    { name: `computeProposerIndices, ${width}`, seeds,
      call: `[...b.computeProposerIndices(seeds, active, balances(32), b.ByteCount.${width}, 32e9, 1e9, 10)]`,
      want: (ss, strict) => ss.map((s) => reference({ seed: s.seed, count: 1, two, q: 32, strict })[0]) },
  );
}
for (const s of [fixtures.two[2], fixtures.twoLater[0]]) {
  forms.push(
    { name: `computeSyncCommitteeIndicesElectra, candidate ${s.at}`, seed: s,
      call: `[...b.computeSyncCommitteeIndicesElectra(seed, active, balances(2048), ${size}, 2048e9, 1e9, 10)]`,
      want: (f, strict) => reference({ seed: f.seed, count: size, two: true, q: 2048, strict }) },
  );
  for (const shuffled of [true, false]) {
    forms.push({ name: `computeBalanceWeightedSelection, ${shuffled ? 'shuffled' : 'in order'}, candidate ${s.at}`, seed: s,
      call: `[...b.computeBalanceWeightedSelection(seed, active, balances(2048), ${size}, ${shuffled}, 2048e9, 1e9, 10)]`,
      want: (f, strict) => reference({ seed: f.seed, count: size, two: true, q: 2048, shuffled, strict }) });
  }
}
forms.push(
  { name: 'computeProposerIndexElectra', seed: fixtures.two[1],
    call: 'b.computeProposerIndexElectra(seed, active, balances(2048), 2048e9, 1e9, 10)',
    want: (s, strict) => reference({ seed: s.seed, count: 1, two: true, q: 2048, strict })[0] },
  { name: 'computeProposerIndicesElectra', seeds: fixtures.two,
    call: '[...b.computeProposerIndicesElectra(seeds, active, balances(2048), 2048e9, 1e9, 10)]',
    want: (ss, strict) => ss.map((s) => reference({ seed: s.seed, count: 1, two: true, q: 2048, strict })[0]) },
);
const fixtureOf = (form) => form.seeds ?? form.seed;

test('the fixtures reach the limit: each answer changes when the limit is refused', () => {
  for (const [name, list, two] of [['one', fixtures.one, false], ['two', fixtures.two, true], ['twoLater', fixtures.twoLater, true]]) {
    for (const { seed, at } of list) assert.equal(randomValue(seed, at, two), two ? 65535 : 255, name);
  }
  for (const form of forms) {
    assert.notDeepEqual(form.want(fixtureOf(form), true), form.want(fixtureOf(form), false), form.name);
  }
});

// The WebAssembly build has choices of its own: "wasm" (portable) and "wasm_simd128".
const choices = process.env.CS_TEST_WASM === '1' ? ['wasm', 'wasm_simd128'] : ['portable', 'x86_shani', 'avx2', 'avx512', 'x86_shani+avx2', 'x86_shani+avx512', 'arm_sha2'];

test('every selection form accepts a candidate at the limit, under every CPU choice', { skip: process.platform === 'win32' && 'needs /bin/sh' }, (t) => {
  const script = `
    let b;
    try { b = require(${JSON.stringify(root)}); } catch (e) { console.log(JSON.stringify({ refused: e.message })); process.exit(0); }
    const active = Uint32Array.from(${JSON.stringify(active)});
    const balances = (q) => new Uint16Array(200).fill(q);
    const hex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
    const out = [];
    ${forms.map((form) => `{
      ${form.seeds ? `const seeds = hex('${Buffer.concat(form.seeds.map((s) => s.seed)).toString('hex')}');` : `const seed = hex('${form.seed.seed.toString('hex')}');`}
      out.push(${form.call});
    }`).join('\n')}
    console.log(JSON.stringify({ cpu: b.cpu, out }));`;
  const want = forms.map((form) => form.want(fixtureOf(form), false));
  let ran = 0;
  for (const choice of choices) {
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: { ...process.env, CONSENSUS_SHUFFLE_CPU: choice } });
    assert.equal(child.status, 0, `${choice}: ${child.stderr}`);
    const answer = JSON.parse(child.stdout);
    if (answer.refused) {
      t.diagnostic(`${choice}: not run here (${answer.refused})`);
      continue;
    }
    assert.equal(answer.cpu, choice);
    forms.forEach((form, i) => assert.deepEqual(answer.out[i], want[i], `${form.name} under ${choice}`));
    ran++;
  }
  assert.ok(ran >= 1, 'no CPU choice ran');
});
