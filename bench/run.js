#!/usr/bin/env node
'use strict';
// Benchmarks of the native module against bench/js-shuffle.js. Prints median milliseconds of
// repeated calls after a warm-up, and the ratio. The machine may be shared: compare within one run.
const { performance } = require('node:perf_hooks');
const native = require('..');
const js = require('./js-shuffle');
const jsSelection = require('./js-selection');

const args = process.argv.slice(2);
const quick = args.includes('--quick');
const only = args.filter((a) => !a.startsWith('--'));

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function time(fn, { calls, warmup = 2 }) {
  for (let i = 0; i < warmup; i++) fn();
  const xs = [];
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    fn();
    xs.push(performance.now() - t0);
  }
  return median(xs);
}

const rows = [];
function row(name, nativeMs, jsMs, extra = '') {
  rows.push({ name, native: nativeMs, js: jsMs, extra });
  const ratio = jsMs ? `${(jsMs / nativeMs).toFixed(1)}x` : '';
  console.log(
    `${name.padEnd(44)} ${nativeMs.toFixed(3).padStart(10)} ms ${jsMs ? jsMs.toFixed(3).padStart(10) + ' ms' : ''.padStart(13)} ${ratio.padStart(8)} ${extra}`,
  );
}

const seedNumber = (j) => Uint8Array.from({ length: 32 }, (_, i) => (i * 37 + 11 + 7 * j) & 0xff);
const seed = seedNumber(0);

// mulberry32, as in bench/cpp/selection_bench.cpp, so that both draw the same balances.
function mulberry32(state) {
  let a = state >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const suites = {
  shuffle() {
    console.log(`${'list shuffles, 90 rounds'.padEnd(44)} ${'native'.padStart(13)} ${'javascript'.padStart(13)} ${'ratio'.padStart(8)}`);
    for (const n of quick ? [16384] : [16384, 262144, 1048576]) {
      const list = Uint32Array.from({ length: n }, (_, i) => i);
      for (const name of ['shuffleList', 'unshuffleList']) {
        const nativeMs = time(() => native[name](list, seed, 90), { calls: quick ? 3 : 15 });
        const jsMs = time(() => js[name](list, seed, 90), { calls: quick ? 1 : 10, warmup: 1 });
        row(`${name} n=${n}`, nativeMs, jsMs);
      }
    }
  },
  selection() {
    // 1,048,576 validators, 90 rounds, Electra constants: most at 32 increments, one in twenty
    // consolidated, up to 2048.
    const n = 1048576;
    const active = Uint32Array.from({ length: n }, (_, i) => i);
    const next = mulberry32(2048);
    const balances = Uint16Array.from({ length: n }, () => (next() < 0.95 ? 32 : Math.floor(33 + next() * 2016)));
    const args = [2048e9, 1e9, 90];
    const seeds = Array.from({ length: 32 }, (_, j) => seedNumber(j));
    console.log(`${'selection, n=1048576, 90 rounds, Electra'.padEnd(44)} ${'native'.padStart(13)} ${'javascript'.padStart(13)} ${'ratio'.padStart(8)} javascript digests`);
    const cases = [
      ['one proposer', () => native.computeProposerIndexElectra(seed, active, balances, ...args),
        () => jsSelection.computeProposerIndexElectra(seed, active, balances, ...args)],
      ['32 proposers (an epoch)', () => seeds.map((s) => native.computeProposerIndexElectra(s, active, balances, ...args)),
        () => seeds.map((s) => jsSelection.computeProposerIndexElectra(s, active, balances, ...args))],
      ['sync committee of 512', () => [...native.computeSyncCommitteeIndicesElectra(seed, active, balances, 512, ...args)],
        () => [...jsSelection.computeSyncCommitteeIndicesElectra(seed, active, balances, 512, ...args)]],
    ];
    for (const [name, nativeFn, jsFn] of cases) {
      const before = jsSelection.counter.digests;
      const expected = jsFn();
      const digests = jsSelection.counter.digests - before;
      const got = nativeFn();
      if (JSON.stringify(got) !== JSON.stringify(expected)) throw new Error(`${name}: native and javascript differ`);
      const nativeMs = time(nativeFn, { calls: quick ? 3 : 20 });
      const jsMs = time(jsFn, { calls: quick ? 1 : 3, warmup: 0 });
      row(name, nativeMs, jsMs, String(digests));
    }
    console.log('(native digest counts: npm run bench:cpp -- --benchmark_filter=selection)');
  },
};

for (const [name, suite] of Object.entries(suites)) {
  if (only.length === 0 || only.includes(name)) suite();
}
