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
};

for (const [name, suite] of Object.entries(suites)) {
  if (only.length === 0 || only.includes(name)) suite();
}
