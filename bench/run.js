#!/usr/bin/env node
'use strict';
// Benchmarks of the native module against bench/js-shuffle.js. Prints median milliseconds of
// repeated calls after a warm-up, and the ratio. The machine may be shared: compare within one run.
const { performance } = require('node:perf_hooks');
const native = require('..');
const js = require('./js-shuffle');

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

const seed = Uint8Array.from({ length: 32 }, (_, i) => (i * 37 + 11) & 0xff);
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
  calculator() {
    // get over every position of one list, on a new calculator (cold: its digests are computed on
    // the way) and again on the same one (warm: everything cached), beside the plain JavaScript
    // per-position loop, which is timed on a sample of positions and scaled to the whole list.
    const n = quick ? 65536 : 1048576;
    const rounds = 90;
    console.log(`${`calculator, n=${n}, ${rounds} rounds`.padEnd(44)} ${'native'.padStart(13)} ${'javascript'.padStart(13)} ${'ratio'.padStart(8)}`);
    const sample = quick ? 200 : 2000;
    const stride = Math.floor(n / sample);
    const jsPerQuery = time(() => {
      for (let k = 0; k < sample; k++) js.computeShuffledIndex(k * stride, n, seed, rounds);
    }, { calls: quick ? 1 : 3, warmup: 1 }) / sample;
    const perQuery = (ms) => `${((ms * 1e6) / n).toFixed(1)} ns/query, ${((ms * 1e6) / n / rounds).toFixed(2)} ns/round`;
    const sweep = (c) => {
      let sum = 0;
      for (let i = 0; i < n; i++) sum += c.get(i);
      return sum;
    };
    const cold = [];
    const warm = [];
    let rss = 0;
    for (let k = 0; k < (quick ? 1 : 3); k++) {
      const before = process.memoryUsage().rss;
      const c = new native.ComputeShuffledIndex(seed, n, rounds);
      let t0 = performance.now();
      sweep(c);
      cold.push(performance.now() - t0);
      t0 = performance.now();
      sweep(c);
      warm.push(performance.now() - t0);
      // The first calculator is measured: no earlier one can be collected in between.
      if (k === 0) rss = process.memoryUsage().rss - before;
    }
    row('get, every position, cold', median(cold), jsPerQuery * n, perQuery(median(cold)));
    row('get, every position, warm', median(warm), jsPerQuery * n, perQuery(median(warm)));
    const mb = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;
    const bound = rounds * Math.ceil(n / 256) * 32;
    // The exact size of the caches is the C++ benchmark's cache_bytes (npm run bench:cpp).
    console.log(`${'memory of a warm calculator (rss growth)'.padEnd(44)} ${mb(rss)}; rounds x ceil(n / 256) x 32 = ${mb(bound)}`);
  },
};

for (const [name, suite] of Object.entries(suites)) {
  if (only.length === 0 || only.includes(name)) suite();
}
