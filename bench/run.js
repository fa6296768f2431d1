#!/usr/bin/env node
'use strict';
// Benchmarks of the native module against the plain JavaScript baselines (bench/js-shuffle.js,
// bench/js-selection.js). Prints median milliseconds of repeated calls after a warm-up, and the
// ratio. The machine may be shared: compare within one run. --help says more.
const { performance, monitorEventLoopDelay } = require('node:perf_hooks');
const asyncHooks = require('node:async_hooks');
const native = require('..');
const js = require('./js-shuffle');
const jsSelection = require('./js-selection');
const { sha256, rng } = require('../test/binding/helpers');

const usage = `usage: node bench/run.js [--quick] [--wasm] [SUITE...]
Times the native module against the plain JavaScript baselines in bench/ (median of repeated
calls after a warm-up; the ratio is javascript / native). Suites: shuffle, async, loop,
selection, ptc, calculatorMany, calculator (default: all, in that order), and wasm: the list shuffles
through the WebAssembly build (node scripts/build.js --wasm) beside the native module and the
javascript baseline, and each build's unshuffleList beside its floor (its digests at that build's
batched digest time, plus the passes over the list), which --wasm adds to the suites run. --quick runs smaller sizes and fewer calls.
Figures marked "extrapolated" are scaled from a sample, not timed over the whole list.`;

const args = process.argv.slice(2);
if (args.includes('--help') || args.includes('-h')) {
  console.log(usage);
  process.exit(0);
}
const quick = args.includes('--quick');
const withWasm = args.includes('--wasm');
const badOption = args.find((a) => a.startsWith('-') && a !== '--quick' && a !== '--wasm');
if (badOption) {
  console.error(`bench: unknown option '${badOption}'\n${usage}`);
  process.exit(2);
}
const only = args.filter((a) => !a.startsWith('-'));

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
// One line of figures; { extrapolated: true } marks a javascript figure scaled from a sample.
function row(name, nativeMs, jsMs, extra = '', { extrapolated = false } = {}) {
  rows.push({ name, native: nativeMs, js: jsMs, extra, extrapolated });
  const ratio = jsMs ? `${(jsMs / nativeMs).toFixed(1)}x` : '';
  const jsText = jsMs ? `${extrapolated ? '~' : ''}${jsMs.toFixed(3)}`.padStart(10) + ' ms' : ''.padStart(13);
  console.log(`${name.padEnd(44)} ${nativeMs.toFixed(3).padStart(10)} ms ${jsText} ${ratio.padStart(8)} ${extra}`);
}

// The module's batched digest time, through JavaScript: the faster per digest of two proposer
// calls that are nearly all digests (with the walk's own work on each lane: cs_bench's floors take
// the bare batch), each the best of several calls.
//  - One slot with every balance 0, 16-bit, so that only a random value of 0 accepts a candidate
//    (one in 65,536): its candidates walk 32 at a time from the one seed's midstate. The seed is
//    one whose first accepted candidate is between 16,384 and 32,767 (found with node:crypto,
//    which counts the walked lanes exactly: 16 in the first pass, 32 in each after).
//  - 512 slots whose first candidate is accepted (every balance full): 32 slots' lanes side by
//    side, each with its own seed, as an epoch's proposers walk; each slot's pivots, one candidate
//    and one random digest.
// `binding` is the native module unless given (the WebAssembly build's figure for its floors).
const batchDigestCache = new Map();
function batchDigestNs(binding = native, label = "the module's") {
  if (batchDigestCache.has(binding)) return batchDigestCache.get(binding);
  const n = 1 << 20;
  const rounds = 90;
  const active = Uint32Array.from({ length: n }, (_, i) => i);
  const bestPerDigest = (call, digests) => {
    call();
    let best = Infinity;
    for (let i = 0; i < (quick ? 3 : 10); i++) {
      const t0 = performance.now();
      call();
      best = Math.min(best, performance.now() - t0);
    }
    return (best * 1e6) / digests;
  };

  let s;
  let accepted = -1;
  for (let j = 100; accepted < 0; j++) {
    s = seedNumber(j);
    // The first candidate below 32,768 whose 16-bit random value is 0, if any.
    for (let block = 0; block < 2048 && accepted < 0; block++) {
      const d = sha256(s, new Uint8Array(new BigUint64Array([BigInt(block)]).buffer));
      for (let k = 0; k < 16; k++) {
        if (d[2 * k] === 0 && d[2 * k + 1] === 0) {
          accepted = 16 * block + k;
          break;
        }
      }
    }
    if (accepted < 16384) accepted = -1;
  }
  const walked = 16 + 32 * Math.ceil((accepted + 1 - 16) / 32);
  const oneSlotDigests = walked * rounds + rounds + Math.floor(accepted / 16) + 1;
  const zero = new Uint16Array(n);
  const oneSlot = bestPerDigest(() => binding.computeProposerIndex(s, active, zero, 2, 2048e9, 1e9, rounds), oneSlotDigests);

  const slots = 512;
  const full = new Uint16Array(n).fill(2048);
  const seeds = new Uint8Array(32 * slots).map((_, i) => (i * 131 + 7) & 0xff);
  const manySlots = bestPerDigest(() => binding.computeProposerIndicesElectra(seeds, active, full, 2048e9, 1e9, rounds),
    slots * (2 * rounds + 1));

  const ns = Math.min(oneSlot, manySlots);
  batchDigestCache.set(binding, ns);
  console.log(`${`${label} batched digest, one slot (${oneSlotDigests})`.padEnd(44)} ${oneSlot.toFixed(1).padStart(10)} ns`);
  console.log(`${`${label} batched digest, ${slots} slots (${slots * (2 * rounds + 1)})`.padEnd(44)} ${manySlots.toFixed(1).padStart(10)} ns`);
  return ns;
}

// The source digests an unshuffle of n indices computes: each round's pivot, and the blocks of
// the larger positions of both of its walks (a block both walks read counted once), as cs_bench's
// list-shuffle floor counts them.
function listShuffleDigests(n, rounds) {
  let digests = rounds;
  let last = -1;
  for (let r = 0; r < rounds; r++) {
    const pivot = Number(sha256(seed, [r]).readBigUInt64LE(0) % BigInt(n));
    const walks = [[pivot, (pivot + 1) >> 1], [n - 1, Math.floor((pivot + n + 1) / 2) - (pivot + 1)]];
    for (const [hi, count] of walks) {
      if (count === 0) continue;
      for (let b = (hi - count + 1) >> 8; b <= hi >> 8; b++) {
        if (r * 2 ** 24 + b !== last) digests++;
        last = r * 2 ** 24 + b;
      }
    }
  }
  return digests;
}

// The floor of a list shuffle of n indices at 90 rounds, measured now: its digests at the module's
// batched digest time, plus 90 in-place read+write passes over a list of n (copyWithin by 16
// entries, a memmove within the array, as fast here as cs_bench's vector pass from 262,144 entries
// up), the passes the best of `runs`. `between` runs before each pass, so that a caller can time
// its own calls interleaved with them.
function listShuffleFloor(n, runs, between = () => {}, digestNs = batchDigestNs()) {
  const digests = listShuffleDigests(n, 90);
  const digestMs = (digests * digestNs) / 1e6;
  const scratch = Uint32Array.from({ length: n }, (_, i) => i);
  let passes = Infinity;
  for (let i = 0; i < runs; i++) {
    between();
    const t0 = performance.now();
    for (let r = 0; r < 90; r++) scratch.copyWithin(16, 0);
    passes = Math.min(passes, performance.now() - t0);
  }
  const floor = digestMs + passes;
  return { floor, text: `${digests} digests ${digestMs.toFixed(3)} ms + 90 passes ${passes.toFixed(3)} ms` };
}

// unshuffleList at 90 rounds beside its floor: the best call of several, interleaved with the
// floor's passes. Smaller lists are left to cs_bench's inner_shuffle_vs_floor: a pass of 16,384
// entries costs half as much again through a call.
function printListShuffleFloor(list) {
  const n = list.length;
  if (n < 262144) return;
  let best = Infinity;
  const { floor, text } = listShuffleFloor(n, quick ? 3 : 15, () => {
    const t0 = performance.now();
    native.unshuffleList(list, seed, 90);
    best = Math.min(best, performance.now() - t0);
  });
  console.log(`${`unshuffleList n=${n}: best call, floor`.padEnd(44)} ${best.toFixed(3).padStart(10)} ms ${floor.toFixed(3).padStart(10)} ms ${`${(best / floor).toFixed(2)}x`.padStart(8)} (${text})`);
}

// The engine's list shuffle timed in C++ in this process (bench/module/engine_probe.cpp, built by
// `node scripts/build.js --test-modules`, which `npm run bench` runs), or the reason it is absent.
function loadEngineProbe() {
  const { builtModule } = require('../test/binding/helpers');
  const file = require('node:path').join(process.env.CS_BUILD_DIR || require('node:path').join(__dirname, '../build'), 'bench', 'engine_probe.node');
  let built;
  try {
    built = builtModule(file, ['src', 'bench/module']);
  } catch (err) {
    return { skip: err.message };
  }
  if (built.skip) return { skip: built.skip };
  const probe = require(file);
  if (probe.cpu !== native.cpu) return { skip: `the engine probe runs ${probe.cpu}, the module ${native.cpu}` };
  return { probe };
}

// Each form through JavaScript beside the engine's own call of the same work, interleaved call by
// call: the in-place forms against the engine's in-place shuffle of a list it keeps, the returned
// forms against its shuffle of a copy (cs_bench's inner_shuffle_unshuffle). min and median of the
// calls, their ratios, and the floor of the same work.
function besideEngine(n) {
  const { probe, skip } = loadEngineProbe();
  const list = Uint32Array.from({ length: n }, (_, i) => i);
  const own = list.slice();
  const forms = [
    { name: 'unshuffleListInPlace', js: () => native.unshuffleListInPlace(own, seed, 90), forwards: false, copying: false },
    { name: 'shuffleListInPlace', js: () => native.shuffleListInPlace(own, seed, 90), forwards: true, copying: false },
    { name: 'unshuffleList', js: () => native.unshuffleList(list, seed, 90), forwards: false, copying: true },
    { name: 'shuffleList', js: () => native.shuffleList(list, seed, 90), forwards: true, copying: true },
  ].map((f) => ({ ...f, jsMs: [], engineMs: [] }));
  const calls = quick ? 3 : 15;
  const timed = (fn) => {
    const t0 = performance.now();
    fn();
    return performance.now() - t0;
  };
  const { floor, text } = listShuffleFloor(n, calls + 2, () => {
    for (const f of forms) {
      f.jsMs.push(timed(f.js));
      if (probe) f.engineMs.push(probe.engineShuffleMs(seed, n, 90, f.forwards, f.copying));
    }
  });
  const minMedian = (xs) => `${Math.min(...xs).toFixed(3)} ${median(xs).toFixed(3)}`.padStart(16);
  const ratio = (a, b) => `${(Math.min(...a) / Math.min(...b)).toFixed(3)}x ${(median(a) / median(b)).toFixed(3)}x`.padStart(16);
  console.log(`${`beside the engine, n=${n}, 90 rounds (ms)`.padEnd(44)} ${'js min median'.padStart(16)} ${'engine min median'.padStart(18)} ${'js / engine'.padStart(16)} ${'js / floor'.padStart(16)}`);
  // The first two calls of each are a warm-up.
  const inPlaceEngine = { true: forms[1].engineMs.slice(2), false: forms[0].engineMs.slice(2) };
  for (const f of forms) {
    const jsMs = f.jsMs.slice(2);
    const engineMs = f.engineMs.slice(2);
    const engineText = probe ? minMedian(engineMs) : '';
    const vsEngine = probe ? ratio(jsMs, engineMs) : '';
    const vsFloor = `${(Math.min(...jsMs) / floor).toFixed(3)}x ${(median(jsMs) / floor).toFixed(3)}x`.padStart(16);
    // A returned form also beside the engine's in-place shuffle: the shuffle alone, no result made.
    const vsInPlace = probe && f.copying ? ` (${ratio(jsMs, inPlaceEngine[f.forwards]).trim()} the engine in place)` : '';
    console.log(`${f.name.padEnd(44)} ${minMedian(jsMs)} ${engineText.padStart(18)} ${vsEngine} ${vsFloor}${vsInPlace}`);
  }
  console.log(`(engine: ${probe ? 'the same work in C++ in this process, in place on a list it keeps, or on a copy for the returned forms' : skip}; floor ${floor.toFixed(3)} ms: ${text})`);
}

const seedNumber = (j) => Uint8Array.from({ length: 32 }, (_, i) => (i * 37 + 11 + 7 * j) & 0xff);
const seed = seedNumber(0);

// The tests' mulberry32, as in bench/cpp/selection_bench.cpp, so that both draw the same balances.
const mulberry32 = rng;
const suites = {
  shuffle() {
    console.log(`${'list shuffles, 90 rounds'.padEnd(44)} ${'native'.padStart(13)} ${'javascript'.padStart(13)} ${'ratio'.padStart(8)}`);
    for (const n of quick ? [16384] : [16384, 262144, 1048576]) {
      const list = Uint32Array.from({ length: n }, (_, i) => i);
      for (const name of ['shuffleList', 'unshuffleList']) {
        if (native[name](list, seed, 90).join() !== js[name](list, seed, 90).join()) throw new Error(`${name} n=${n}: native and javascript differ`);
        const nativeMs = time(() => native[name](list, seed, 90), { calls: quick ? 3 : 15 });
        const jsMs = time(() => js[name](list, seed, 90), { calls: quick ? 1 : 10, warmup: 1 });
        row(`${name} n=${n}`, nativeMs, jsMs);
      }
      printListShuffleFloor(list);
    }
    for (const n of quick ? [1048576] : [1048576, 4194304]) besideEngine(n);
  },

  // The list shuffles through the WebAssembly build, interleaved with the native and javascript
  // calls so that the machine's load falls on all three alike: min and median of each. Then each
  // build's best call beside its own floor: the list's digests at that build's batched digest time
  // (batchDigestNs through the build), plus the 90 read+write passes over the list.
  wasm() {
    const wasm = require('../wasm.js');
    const calls = quick ? 3 : 9;
    const wasmDigestNs = batchDigestNs(wasm, `the WebAssembly build's (${wasm.cpu})`);
    const nativeDigestNs = batchDigestNs();
    console.log(`${`WebAssembly (cpu ${wasm.cpu}), 90 rounds, min / median`.padEnd(44)} ${'native'.padStart(17)} ${'wasm'.padStart(19)} ${'javascript'.padStart(19)} ${'js / wasm'.padStart(10)} ${'wasm / native'.padStart(14)}`);
    const floors = [];
    for (const n of quick ? [262144] : [262144, 1048576]) {
      const list = Uint32Array.from({ length: n }, (_, i) => i);
      for (const name of ['unshuffleList', 'shuffleList']) {
        const expected = native[name](list, seed, 90).join();
        if (wasm[name](list, seed, 90).join() !== expected || js[name](list, seed, 90).join() !== expected) {
          throw new Error(`${name} n=${n}: native, wasm and javascript differ`);
        }
        const ms = { native: [], wasm: [], js: [] };
        const timed = (fn) => {
          const t0 = performance.now();
          fn();
          return performance.now() - t0;
        };
        for (let i = 0; i < calls; i++) {
          ms.native.push(timed(() => native[name](list, seed, 90)));
          ms.wasm.push(timed(() => wasm[name](list, seed, 90)));
          if (i < Math.ceil(calls / 2)) ms.js.push(timed(() => js[name](list, seed, 90)));
        }
        const pair = (xs) => `${Math.min(...xs).toFixed(1)} / ${median(xs).toFixed(1)} ms`.padStart(17);
        const ratio = (a, b) => `${(median(a) / median(b)).toFixed(1)}x`;
        console.log(`${`${name} n=${n}`.padEnd(44)} ${pair(ms.native)} ${pair(ms.wasm).padStart(19)} ${pair(ms.js).padStart(19)} ${ratio(ms.js, ms.wasm).padStart(10)} ${ratio(ms.wasm, ms.native).padStart(14)}`);
        if (name === 'unshuffleList') floors.push({ n, native: Math.min(...ms.native), wasm: Math.min(...ms.wasm) });
      }
    }
    console.log(`${'unshuffleList, best call / floor (ms)'.padEnd(44)} ${'native'.padStart(24)} ${'wasm'.padStart(24)}`);
    for (const f of floors) {
      const nativeFloor = listShuffleFloor(f.n, quick ? 3 : 9, () => {}, nativeDigestNs);
      const wasmFloor = listShuffleFloor(f.n, quick ? 3 : 9, () => {}, wasmDigestNs);
      const cell = (best, floor) => `${best.toFixed(1)} / ${floor.floor.toFixed(1)} = ${(best / floor.floor).toFixed(2)}x`.padStart(24);
      console.log(`${`unshuffleList n=${f.n}`.padEnd(44)} ${cell(f.native, nativeFloor)} ${cell(f.wasm, wasmFloor)}`);
      console.log(`${''.padEnd(44)} (wasm floor: ${wasmFloor.text})`);
    }
  },

  // The background shuffles: what the JavaScript thread pays per call, and what the pool gives.
  async async() {
    const n = 1048576;
    const list = Uint32Array.from({ length: n }, (_, i) => i);
    const reps = quick ? 3 : 15;
    const syncMs = time(() => native.shuffleList(list, seed, 90), { calls: quick ? 3 : 9 });
    console.log(`${`background shuffles, n=${n}, 90 rounds`.padEnd(44)} ${'async'.padStart(13)} ${'sync'.padStart(13)} ${'ratio'.padStart(8)}`);

    // The completion step runs inside the host's callback scope of the work, between the before and
    // after hooks of its async resource (named after the resource name, "undefined").
    const works = new Set();
    let completionStart = 0;
    let completionMs = 0;
    const hook = asyncHooks.createHook({
      init(id, type) { if (type === 'undefined') works.add(id); },
      before(id) { if (works.has(id)) completionStart = performance.now(); },
      after(id) { if (works.delete(id)) completionMs = performance.now() - completionStart; },
    }).enable();
    const calls = [];
    const completions = [];
    const settles = [];
    for (let i = 0; i < reps + 2; i++) {
      completionMs = NaN;
      const t0 = performance.now();
      const promise = native.asyncShuffleList(list, seed, 90);
      const t1 = performance.now();
      await promise;
      const t2 = performance.now();
      if (i < 2) continue;  // warm-up
      calls.push(t1 - t0);
      completions.push(completionMs);
      settles.push(t2 - t0);
    }
    hook.disable();
    const copyMs = time(() => list.slice(), { calls: reps });
    const spread = (xs) => `min ${Math.min(...xs).toFixed(3)}, max ${Math.max(...xs).toFixed(3)} ms`;
    const blocked = calls.map((c, i) => c + completions[i]);
    // The call copies the list; a fresh block's first touch (page faults) costs more than the copy.
    row('JS thread: the call, until it returns', median(calls), null, `${spread(calls)} (list.slice(): ${copyMs.toFixed(3)} ms)`);
    row('JS thread: the completion callback', median(completions), null, spread(completions));
    row('JS thread blocked per call', median(blocked), null, spread(blocked));
    row('time to settle, one call', median(settles), syncMs);

    // Throughput: k calls started together against k synchronous calls.
    for (const k of [1, 4, 8]) {
      const delay = monitorEventLoopDelay({ resolution: 1 });
      const xs = [];
      for (let r = 0; r < (quick ? 2 : 5); r++) {
        if (r === 1) delay.enable();
        const t0 = performance.now();
        await Promise.all(Array.from({ length: k }, () => native.asyncShuffleList(list, seed, 90)));
        if (r > 0) xs.push(performance.now() - t0);
      }
      delay.disable();
      row(`${k} in flight, all settled`, median(xs), k * syncMs,
        `(${(median(xs) / syncMs).toFixed(2)}x one sync call; longest event-loop delay ${(delay.max / 1e6).toFixed(1)} ms, starting all ${k} included)`);
    }
  },

  // Memory held by a synchronous loop that never yields: 500 unshuffleList calls of 1,048,576
  // indices, each result dropped at once, against the same allocations made by JavaScript
  // (list.slice()). Each loop runs in a fresh process, which reports its peak resident memory.
  loop() {
    const { spawnSync } = require('node:child_process');
    const calls = quick ? 100 : 500;
    const peak = (body) => {
      const script = `const b = require(${JSON.stringify(require.resolve('..'))});
        const seed = new Uint8Array(32).fill(7);
        const list = Uint32Array.from({ length: 1048576 }, (_, i) => i);
        const base = process.memoryUsage().rss;
        const t0 = performance.now();
        for (let i = 0; i < ${calls}; i++) ${body};
        console.log(JSON.stringify({ base, peak: process.resourceUsage().maxRSS * 1024, ms: performance.now() - t0 }));`;
      const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
      if (child.status !== 0) throw new Error(child.stderr);
      return JSON.parse(child.stdout);
    };
    const mib = (x) => `${(x / 2 ** 20).toFixed(0)} MiB`;
    const nativeLoop = peak('b.unshuffleList(list, seed, 90)');
    const jsLoop = peak('list.slice()');
    console.log(`${`a loop of ${calls} calls, n=1048576, results dropped`.padEnd(44)} ${'peak rss'.padStart(13)} ${'before loop'.padStart(13)}`);
    console.log(`${'unshuffleList(list, seed, 90)'.padEnd(44)} ${mib(nativeLoop.peak).padStart(13)} ${mib(nativeLoop.base).padStart(13)}`);
    console.log(`${'list.slice() (JavaScript allocations)'.padEnd(44)} ${mib(jsLoop.peak).padStart(13)} ${mib(jsLoop.base).padStart(13)}`);
    console.log(`${'ratio of the growths'.padEnd(44)} ${`${((nativeLoop.peak - nativeLoop.base) / (jsLoop.peak - jsLoop.base)).toFixed(1)}x`.padStart(13)}`);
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
    const at32 = new Uint16Array(n).fill(32);
    console.log(`${'selection, n=1048576, 90 rounds, Electra'.padEnd(44)} ${'native'.padStart(13)} ${'javascript'.padStart(13)} ${'ratio'.padStart(8)} javascript digests`);
    const cases = [
      ['one proposer', () => native.computeProposerIndexElectra(seed, active, balances, ...args),
        () => jsSelection.computeProposerIndexElectra(seed, active, balances, ...args)],
      ['32 proposers (an epoch)', () => seeds.map((s) => native.computeProposerIndexElectra(s, active, balances, ...args)),
        () => seeds.map((s) => jsSelection.computeProposerIndexElectra(s, active, balances, ...args))],
      ['sync committee of 512', () => [...native.computeSyncCommitteeIndicesElectra(seed, active, balances, 512, ...args)],
        () => [...jsSelection.computeSyncCommitteeIndicesElectra(seed, active, balances, 512, ...args)]],
      // About 35,000 candidates: one in 64 accepted.
      ['sync committee of 512, 8-bit, all at 32', () => [...native.computeSyncCommitteeIndices(seed, active, at32, 1, 512, ...args)],
        () => [...jsSelection.sampleCandidates(512, seed, active, at32, 1, ...args)]],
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
    console.log('(native digest counts and the committees\' floors: npm run bench:cpp -- --benchmark_filter=selection)');

    // The proposers of an epoch as one many-slot call, beside its floor: the digests a walk with no
    // cache cannot do without (every round of every candidate the consensus specs examine, each slot's
    // pivots, its random blocks) at the module's batched digest time, measured in this run.
    const digestNs = batchDigestNs();
    const seedBytes = new Uint8Array(32 * seeds.length);
    seeds.forEach((s, j) => seedBytes.set(s, 32 * j));
    const epochs = [
      ['16-bit, the bench\'s balances', balances, 2],
      ['8-bit, every validator at 32', at32, 1],
    ];
    for (const [label, b, byteCount] of epochs) {
      const perDigest = byteCount === 2 ? 16 : 32;
      const before = jsSelection.counter.candidates;
      let randoms = 0;
      const expected = seeds.map((s) => {
        const c0 = jsSelection.counter.candidates;
        const v = jsSelection.computeProposerIndex(s, active, b, byteCount, ...args);
        randoms += Math.ceil((jsSelection.counter.candidates - c0) / perDigest);
        return v;
      });
      const candidates = jsSelection.counter.candidates - before;
      const floorDigests = candidates * args[2] + seeds.length * args[2] + randoms;
      const floorMs = (floorDigests * digestNs) / 1e6;
      const got = [...native.computeProposerIndices(seedBytes, active, b, byteCount, ...args)];
      if (JSON.stringify(got) !== JSON.stringify(expected)) throw new Error(`${label}: native and javascript differ`);
      const jsMs = time(() => seeds.map((s) => jsSelection.computeProposerIndex(s, active, b, byteCount, ...args)), { calls: 1, warmup: 0 });
      const singleMs = time(() => seeds.map((s) => native.computeProposerIndex(s, active, b, byteCount, ...args)), { calls: quick ? 3 : 10 });
      const oneMs = time(() => native.computeProposerIndices(seedBytes, active, b, byteCount, ...args), { calls: quick ? 3 : 20 });
      console.log(`32 proposers, ${label}: ${candidates} candidates, floor ${floorMs.toFixed(3)} ms (${floorDigests} digests)`);
      row('  32 single calls', singleMs, jsMs, `${(singleMs / floorMs).toFixed(2)}x floor`);
      row('  one computeProposerIndices call', oneMs, jsMs, `${(oneMs / floorMs).toFixed(2)}x floor`);
    }
  },

  // A payload timeliness committee: 512 drawn in order from slot 0's committees of an epoch of
  // 1,048,576 validators (32,768 candidates, a subarray of the epoch's shuffling, no copy), every
  // balance at 32 of 2048 increments. Beside it, the JavaScript loop and the same number of
  // node:crypto digests alone; the native floor (paired digests alone) is cs_bench's floor_us.
  ptc() {
    const n = 1048576;
    const shuffling = native.unshuffleList(Uint32Array.from({ length: n }, (_, i) => i), seed, 90);
    const candidates = shuffling.subarray(0, n / 32);
    const balances = new Uint16Array(n).fill(32);
    const ptcSeed = seedNumber(5);
    const args = [ptcSeed, candidates, balances, 512, false, 2048e9, 1e9, 90];
    console.log(`${`ptc, 512 of ${candidates.length}, in order`.padEnd(44)} ${'native'.padStart(13)} ${'javascript'.padStart(13)} ${'ratio'.padStart(8)} random digests`);
    const before = jsSelection.counter.digests;
    const expected = jsSelection.computeBalanceWeightedSelection(...args);
    const digests = jsSelection.counter.digests - before;
    if (JSON.stringify([...native.computeBalanceWeightedSelection(...args)]) !== JSON.stringify([...expected])) {
      throw new Error('ptc: native and javascript differ');
    }
    const calls = quick ? 200 : 3000;
    const nativeMs = time(() => native.computeBalanceWeightedSelection(...args), { calls, warmup: 50 });
    const jsMs = time(() => jsSelection.computeBalanceWeightedSelection(...args), { calls: quick ? 5 : 30, warmup: 2 });
    row('computeBalanceWeightedSelection', nativeMs, jsMs, String(digests));
    const input = Buffer.alloc(40);
    input.set(ptcSeed, 0);
    const digestsMs = time(() => {
      for (let b = 0; b < digests; b++) {
        input.writeUInt32LE(b, 32);
        js.digest(input);
      }
    }, { calls: quick ? 5 : 30, warmup: 2 });
    row(`floor: ${digests} node:crypto digests alone`, digestsMs, null, '(npm run bench:cpp -- --benchmark_filter=ptc: native floor_us)');
  },

  // Before the get sweeps below, whose calculators would otherwise still hold their memory.
  calculatorMany() {
    const rounds = 90;
    // getMany, warm (the call's indices answered once before) and cold (a new calculator), in ns
    // per round per index (the median call) beside a floor measured in this run: the steps at the lockstep step (a
    // warm getMany of 65,536 indices at 16,384 positions, its digests in the core's own caches),
    // plus, cold, its digests at the module's batched digest time.
    const randomIndices = (count, m) => {
      const next = mulberry32(count ^ m);
      return Uint32Array.from({ length: count }, () => Math.floor(next() * m));
    };
    const nsPerCall = (fn, calls) => time(fn, { calls, warmup: 1 }) * 1e6;
    // Floors take the fastest call (what the machine can do), the figures the median one.
    const bestNs = (fn, calls) => {
      fn();
      let best = Infinity;
      for (let i = 0; i < calls; i++) {
        const t0 = performance.now();
        fn();
        best = Math.min(best, performance.now() - t0);
      }
      return best * 1e6;
    };
    const stepIndices = randomIndices(65536, 16384);
    const stepCalc = new native.ComputeShuffledIndex(seed, 16384, rounds);
    const step = bestNs(() => stepCalc.getMany(stepIndices), quick ? 5 : 30) / (65536 * rounds);
    const m = 1 << 20;
    const digestNs = batchDigestNs();
    const neededBlocks = (p) => {
      const low = [Math.floor((p + 1) / 512), Math.floor(p / 256)];
      const high = p + 1 < m ? [Math.max(Math.floor((p + m + 1) / 512), low[1] + 1), Math.floor((m - 1) / 256)] : [1, 0];
      return low[1] - low[0] + 1 + Math.max(0, high[1] - high[0] + 1);
    };
    console.log(`${'getMany, ns per round per index'.padEnd(44)} ${'measured'.padStart(10)} ${'floor'.padStart(10)} ${'ratio'.padStart(8)}`);
    console.log(`${'(lockstep step, batched digest, ns)'.padEnd(44)} ${step.toFixed(3).padStart(10)} ${digestNs.toFixed(1).padStart(10)}`);
    const manyRow = (name, perRound, floor) =>
      console.log(`${name.padEnd(44)} ${perRound.toFixed(3).padStart(10)} ${floor.toFixed(3).padStart(10)} ${`${(perRound / floor).toFixed(2)}x`.padStart(8)}`);
    const sizes = quick ? [[m, 65536]] : [[m, 65536], [m, 4096], [m, 64], [16384, 65536], [16384, 4096], [16384, 64]];
    for (const [size, count] of sizes) {
      const indices = randomIndices(count, size);
      const c = new native.ComputeShuffledIndex(seed, size, rounds);
      c.getMany(indices);
      const perRound = nsPerCall(() => c.getMany(indices), Math.max(5, Math.min(200, Math.floor(4e6 / count)))) / (count * rounds);
      manyRow(`getMany warm, ${count} of n=${size}`, perRound, step);
    }
    {
      // What a call costs apart from its walk: 64 indices at 0 rounds, beside the host making a
      // 64-entry Uint32Array (the result's buffer, which every call makes).
      const indices = randomIndices(64, 16384);
      const c = new native.ComputeShuffledIndex(seed, 16384, 0);
      const callNs = bestNs(() => {
        for (let i = 0; i < 1000; i++) c.getMany(indices);
      }, quick ? 5 : 30) / 1000;
      const arrayNs = bestNs(() => {
        for (let i = 0; i < 1000; i++) new Uint32Array(64);
      }, quick ? 5 : 30) / 1000;
      console.log(`${'getMany of 64 at 0 rounds, ns per call'.padEnd(44)} ${callNs.toFixed(0).padStart(10)}   (new Uint32Array(64): ${arrayNs.toFixed(0)} ns)`);
    }
    {
      const count = 65536;
      const indices = randomIndices(count, m);
      const colds = [];
      for (let k = 0; k < (quick ? 1 : 3); k++) {
        const c = new native.ComputeShuffledIndex(seedNumber(10 + k), m, rounds);
        const t0 = performance.now();
        c.getMany(indices);
        colds.push(performance.now() - t0);
      }
      // Its digests: every pivot, and nearly every block (65,536 indices meet each of a round's
      // 2,048 or so blocks about 32 times), counted for seed 10's pivots.
      const s10 = seedNumber(10);
      let digests = rounds;
      for (let r = 0; r < rounds; r++) {
        const p = Number(sha256(s10, [r]).readBigUInt64LE(0) % BigInt(m));
        digests += neededBlocks(p);
      }
      const perRound = (median(colds) * 1e6) / (count * rounds);
      manyRow(`getMany cold, ${count} of n=${m}`, perRound, step + (digests * digestNs) / (count * rounds));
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
    const scaled = { extrapolated: true };
    row('get, every position, cold', median(cold), jsPerQuery * n, perQuery(median(cold)), scaled);
    row('get, every position, warm', median(warm), jsPerQuery * n, perQuery(median(warm)), scaled);
    console.log(`(~: javascript extrapolated to ${n} positions from ${sample} timed, the per-position loop computing every digest anew)`);
    const mb = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;
    const bound = rounds * Math.ceil(n / 256) * 32;
    // The exact size of the caches is the C++ benchmark's cache_bytes (npm run bench:cpp).
    console.log(`${'memory of a warm calculator (rss growth)'.padEnd(44)} ${mb(rss)}; rounds x ceil(n / 256) x 32 = ${mb(bound)}`);

  },
};

const unknown = only.filter((name) => !Object.hasOwn(suites, name));
if (unknown.length) {
  console.error(`bench: unknown suite ${unknown.map((n) => `'${n}'`).join(', ')} (suites: ${Object.keys(suites).join(', ')})`);
  process.exit(2);
}

(async () => {
  // The forms in use (CONSENSUS_SHUFFLE_CPU forces another): figures of two choices are not comparable.
  console.log(`cpu: ${native.cpu} (node ${process.version}, ${process.platform}-${process.arch})`);
  for (const [name, suite] of Object.entries(suites)) {
    const wanted = name === 'wasm' ? withWasm || only.includes(name) : only.length === 0 || only.includes(name);
    if (wanted || (name === 'calculatorMany' && only.includes('calculator'))) await suite();
  }
})();
