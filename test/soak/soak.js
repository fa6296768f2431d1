#!/usr/bin/env node
// npm run soak: a million mixed calls of every export the module has (results dropped, a few
// calls in a hundred with a bad argument so that the error paths run too), collected with
// --expose-gc, printing resident and external memory at intervals. After the warm-up the figures,
// each taken right after a full collection, must stay within a bound of their first value.
//
// Every result array and every calculator instance is counted through a FinalizationRegistry:
// at the end all of them must have been collected; the calculators made through the tests' probe
// module are also counted natively, allocated and freed. Run under the leak sanitizer
// (npm run soak -- --asan, a short version) that also shows that the native block behind each
// result and each calculator was freed exactly once: a second free is an ASan error, a missing
// one a leak of module memory at exit.
//
// Options: --calls N (default 1000000; 100000 with --asan), --seed N, --every N (report interval,
// default calls/20), --rss-mb M and --external-mb M (allowed growth, default 48 and 8), --asan.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};

if (args.includes('--asan')) {
  // Re-run this script under the sanitizers, with the sanitizer build.
  const { buildSanitized, runSanitized } = require('../../scripts/lib/sanitizer');
  const { report } = require('../../scripts/lib/report');
  if (!buildSanitized({ ifMissing: true })) process.exit(1);
  const rest = args.filter((a) => a !== '--asan');
  if (!rest.includes('--calls')) rest.push('--calls', '100000');
  let sanitizer = '';
  const ok = runSanitized([process.execPath, '--expose-gc', __filename, ...rest], { label: 'soak (asan)', summary: (l) => (sanitizer = l) });
  report(`soak under ASan and LSan, sanitizer reports: ${ok ? 'passed' : 'FAILED'}, ${sanitizer}`);
  process.exit(ok ? 0 : 1);
}

if (typeof global.gc !== 'function') {
  console.error('soak: run with node --expose-gc');
  process.exit(2);
}

const binding = require('../..');
const { rng } = require('../binding/helpers');
const { Gen } = require('../surface-fuzz/values');
const { surface } = require('../surface-fuzz/entries');
const { report } = require('../../scripts/lib/report');

const calls = option('--calls', 1000000);
const seed = option('--seed', 0x50a4) >>> 0;
const every = option('--every', Math.max(1000, Math.floor(calls / 20)));
const rssBound = option('--rss-mb', 48) * 2 ** 20;
const externalBound = option('--external-mb', 8) * 2 ** 20;
const g = new Gen(rng(seed));
const sanitized = process.env.CONSENSUS_SHUFFLE_SANITIZED === '1';

// The tests' probe module (built with --tests) makes the class from the module's own callbacks and
// counts the calculators they allocate and free: half the calculators come from it, and each of
// those must be freed exactly once.
const probePath = path.join(process.env.CS_BUILD_DIR || path.join(__dirname, '../../build'), 'test-modules', 'calculator_probe.node');
const probe = fs.existsSync(probePath) ? require(probePath) : null;
const probeBase = probe ? probe.calculatorCounts() : null;

const counts = {
  results: 0, resultsCollected: 0, calculators: 0, calculatorsCollected: 0, probed: 0, threw: 0, rejected: 0,
};
const registry = new FinalizationRegistry((kind) => counts[kind]++);

// One call of a named export with proper arguments (a bad one now and then); promises are
// returned to be awaited in batches.
function step(name) {
  const entry = surface[name];
  const fn = binding[name];
  if (!entry) return undefined;
  if (entry.noConstructor) {
    try {
      new fn();
    } catch {
      counts.threw++;
    }
    return undefined;
  }
  if (entry.construct) return calculator(fn, entry);
  const a = entry.args(g);
  if (g.bool(0.03)) a[g.int(0, a.length - 1)] = g.any();
  if (entry.cost && entry.cost(a) > 5000) return undefined;
  let result;
  try {
    result = fn(...a);
  } catch {
    counts.threw++;
    return undefined;
  }
  if (result instanceof Promise) {
    return result.then(
      (value) => {
        counts.results++;
        registry.register(value, 'resultsCollected');
      },
      () => counts.rejected++,
    );
  }
  if (typeof result === 'object' && result !== null) {
    counts.results++;
    registry.register(result, 'resultsCollected');
  }
  return undefined;
}

// A calculator built, queried a few times through its caches, and dropped.
function calculator(Exported, entry) {
  const a = entry.construct(g);
  const state = entry.state(a);
  if (!state || entry.cost(state) > 300) return;
  const probed = probe !== null && g.bool();
  const Class = probed ? probe.ComputeShuffledIndex : Exported;
  let object;
  try {
    object = new Class(...a);
  } catch {
    counts.threw++;
    return;
  }
  counts.calculators++;
  if (probed) counts.probed++;
  registry.register(object, 'calculatorsCollected');
  for (let k = g.int(1, 8); k > 0; k--) {
    try {
      object.get(state.count > 0 ? g.int(0, state.count - 1) : 0);
    } catch {
      counts.threw++;
    }
  }
}

async function collect() {
  // Finalizers of collected objects run on later turns; a few rounds let them all through.
  for (let k = 0; k < 4; k++) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

const mb = (x) => (x / 2 ** 20).toFixed(1);

async function main() {
  const names = Object.keys(binding).filter((n) => typeof binding[n] === 'function' && surface[n]);
  const common = names.filter((n) => !surface[n].noConstructor);
  console.log(`soak: ${calls} calls over ${names.join(', ')}, seed ${seed}`);
  const started = Date.now();
  const warmup = Math.min(calls, Math.max(every, Math.floor(calls / 10)));
  let base = null;
  let worst = { rss: 0, external: 0, arrayBuffers: 0 };
  let pending = [];
  for (let i = 1; i <= calls; i++) {
    // The class without a constructor has one behaviour: it gets a few calls only.
    const p = step(g.bool(0.01) ? g.pick(names) : g.pick(common));
    if (p) pending.push(p);
    // Yielding to the event loop as a client does: results are freed by the collector like any
    // ArrayBuffer, but calculators are freed by finalizers that Node runs from the event loop.
    if (pending.length >= 32 || i % 64 === 0) {
      await Promise.all(pending);
      pending = [];
      await new Promise((resolve) => setImmediate(resolve));
    }
    if (i % every === 0 || i === calls) {
      await Promise.all(pending);
      pending = [];
      await collect();
      const m = process.memoryUsage();
      if (i >= warmup && !base) base = m;
      const growth = base ? { rss: m.rss - base.rss, external: m.external - base.external, arrayBuffers: m.arrayBuffers - base.arrayBuffers } : null;
      if (growth) for (const k of Object.keys(worst)) worst[k] = Math.max(worst[k], growth[k]);
      console.log(
        `  ${String(i).padStart(8)} calls: rss ${mb(m.rss)} MB, heap ${mb(m.heapUsed)} MB, external ${mb(m.external)} MB, arrayBuffers ${mb(m.arrayBuffers)} MB` +
          (growth ? ` (since warm-up: rss ${mb(growth.rss)}, external ${mb(growth.external)} MB)` : ' (warm-up)'),
      );
    }
  }
  await collect();
  const seconds = (Date.now() - started) / 1000;
  console.log(
    `soak: ${calls} calls in ${seconds.toFixed(1)} s; ${counts.results} result arrays (${counts.resultsCollected} collected), ` +
      `${counts.calculators} calculators (${counts.calculatorsCollected} collected), ${counts.threw} thrown and ${counts.rejected} rejected`,
  );
  const failures = [];
  // ASan holds freed blocks in its quarantine, so resident memory only counts without it.
  if (worst.rss > rssBound && !sanitized) failures.push(`resident memory grew by ${mb(worst.rss)} MB after the warm-up (bound ${mb(rssBound)} MB)`);
  if (worst.external > externalBound) failures.push(`external memory grew by ${mb(worst.external)} MB (bound ${mb(externalBound)} MB)`);
  if (worst.arrayBuffers > externalBound) failures.push(`ArrayBuffer memory grew by ${mb(worst.arrayBuffers)} MB (bound ${mb(externalBound)} MB)`);
  if (counts.resultsCollected !== counts.results) failures.push(`${counts.results - counts.resultsCollected} result arrays were never collected`);
  if (counts.calculatorsCollected !== counts.calculators) failures.push(`${counts.calculators - counts.calculatorsCollected} calculators were never collected`);
  let native = 'no probe module: native counts not taken';
  if (probe) {
    const now = probe.calculatorCounts();
    const made = now.made - probeBase.made;
    const freed = now.freed - probeBase.freed;
    native = `native counts: ${made} calculators allocated, ${freed} freed`;
    if (made !== counts.probed) failures.push(`${made} calculators allocated for ${counts.probed} constructed`);
    if (freed !== made) failures.push(`${made} calculators allocated but ${freed} freed`);
  }
  const label = `soak${sanitized ? ' under ASan and LSan' : ''} (${calls} calls)`;
  for (const f of failures) report(`${label}: FAILED: ${f}`);
  if (failures.length) process.exitCode = 1;
  else {
    const rss = sanitized ? 'rss not judged under ASan' : `rss ${mb(worst.rss)} MB`;
    report(
      `${label}: passed, flat after the warm-up (worst growth: ${rss}, external ${mb(worst.external)} MB, arrayBuffers ${mb(worst.arrayBuffers)} MB); ` +
        `${counts.resultsCollected} of ${counts.results} results and ${counts.calculatorsCollected} of ${counts.calculators} calculators collected (${native}), in ${seconds.toFixed(0)} s`,
    );
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});

