#!/usr/bin/env node
// Fuzzes the module's JavaScript surface: every export the module has, and each class, called
// with random values of every kind in every position, too few and too many arguments, and wrong
// receivers. Every call must return a value of its declared type or throw an Error whose `code`
// is a status name (the class without a constructor throws its one error without a code), the
// array arguments must come back unchanged (but those an entry's `writes` names, on a call that
// returns), and the process must survive. Run it against the
// sanitizer build: node scripts/sanitized.js -- node --expose-gc test/surface-fuzz/surface.js
//
// Options: --seed N (default: random, printed), --calls N (default 20000), --seconds S (stop
// early), --trace (print each call before making it: replay a failure with the printed seed and
// --calls), --hang-seconds S (default 30: a call that runs longer aborts the run).
//
// Exports are discovered from the module; entries.js holds one entry per known export name with
// its argument generator and result check. An export without an entry is still called, with
// random arguments, and only the error form is checked.
'use strict';
const { Worker } = require('node:worker_threads');
const binding = require('../..');
const { rng, computeShuffledIndex } = require('../binding/helpers');
const { Gen, describe, elements, spoil } = require('./values');
const { surface, statusNames, noConstructorMessage, snapshot, unchanged, u32 } = require('./entries');
const { report } = require('../../scripts/lib/report');

const options = parseOptions(process.argv.slice(2));
const maxCost = 200000;
const stats = new Map();
const stat = (name) => {
  if (!stats.has(name)) stats.set(name, { calls: 0, returned: 0, threw: 0, skipped: 0, codes: new Map() });
  return stats.get(name);
};

class Finding extends Error {}

const hostReceiverCheck = (err) => err instanceof TypeError && err.message === 'Illegal invocation' && !Object.hasOwn(err, 'code');

function checkError(err, where) {
  if (!(err instanceof Error)) throw new Finding(`${where}: threw a non-Error ${describe(err)}`);
  if (typeof err.message !== 'string') throw new Finding(`${where}: the error has no string message`);
  if (typeof err.code !== 'string' || !statusNames.has(err.code)) {
    throw new Finding(`${where}: threw ${err.name} "${err.message}" without a status code (code ${describe(err.code)})`);
  }
}

// Mutates a proper argument list: a bad value in some position, too few or too many arguments.
function mutate(g, args) {
  args = args.slice();
  if (g.bool(0.3)) {
    const k = g.int(0, Math.max(0, args.length - 1));
    args[k] = g.any();
  }
  if (g.bool(0.08)) args.length = g.int(0, args.length);
  if (g.bool(0.08)) for (let k = g.int(1, 3); k > 0; k--) args.push(g.any());
  return args;
}

function receiver(g) {
  return g.weighted([[6, () => undefined], [1, () => null], [1, () => binding], [1, () => g.any()]]);
}

async function main() {
  const seed = options.seed ?? Math.floor(Math.random() * 2 ** 32);
  const g = new Gen(rng(seed));
  const names = Object.keys(binding);
  const functions = names.filter((n) => typeof binding[n] === 'function');
  const unknown = functions.filter((n) => !surface[n]);
  const budget = [Number.isFinite(options.calls) && options.calls < 1e12 ? `${options.calls} calls` : '', options.seconds ? `${options.seconds} s` : ''].filter(Boolean).join(' or ');
  console.log(`surface fuzz: seed ${seed}, ${budget} over ${functions.join(', ')}`);
  if (unknown.length) console.log(`surface fuzz: no generator for ${unknown.join(', ')}; called with random arguments only`);

  const watchdog = startWatchdog(options.hangSeconds, seed);
  const pool = []; // live calculator instances: { object, state, cls }
  const pending = [];
  const started = Date.now();
  let call = 0;

  const trace = (text) => {
    if (options.trace) console.log(`#${call} ${text}`);
  };

  async function settlePending() {
    const batch = pending.splice(0);
    const timeout = new Promise((resolve) => setTimeout(resolve, options.hangSeconds * 1000, 'timeout').unref());
    for (const p of batch) {
      const outcome = await Promise.race([p.outcome, timeout]);
      if (outcome === 'timeout') throw new Finding(`${p.where}: the promise did not settle within ${options.hangSeconds} s`);
      if ('error' in outcome) {
        checkError(outcome.error, p.where);
        const s = stat(p.name);
        s.codes.set(`rejected ${outcome.error.code}`, (s.codes.get(`rejected ${outcome.error.code}`) || 0) + 1);
        if (p.expected === 'returns' || (p.expected !== undefined && outcome.error.message !== p.expected)) {
          throw new Finding(`${p.where}: rejected with "${outcome.error.message}", expected ${p.expected === 'returns' ? 'a result' : `"${p.expected}"`}`);
        }
      } else {
        if (p.expected !== undefined && p.expected !== 'returns') throw new Finding(`${p.where}: resolved, expected "${p.expected}"`);
        try {
          p.entry.check(outcome.value, p.frozen);
          if (!p.spoilt) unchanged(p.args, p.before);
        } catch (e) {
          throw new Finding(`${p.where}: ${e.message}`);
        }
      }
    }
  }

  function callFunction(name) {
    const fn = binding[name];
    const entry = surface[name];
    const s = stat(name);
    const args = entry && entry.args ? mutate(g, entry.args(g)) : Array.from({ length: g.int(0, 8) }, () => g.any());
    const self = receiver(g);
    if (entry && entry.cost && entry.cost(args) > maxCost) {
      s.skipped++;
      return;
    }
    const where = `call #${call} ${name}(${args.map(describe).join(', ')})`;
    trace(where);
    const before = snapshot(args);
    const expected = entry && entry.expect ? entry.expect(args) : undefined;
    s.calls++;
    let result;
    try {
      result = fn.apply(self, args);
    } catch (err) {
      checkError(err, where);
      s.threw++;
      s.codes.set(err.code, (s.codes.get(err.code) || 0) + 1);
      unchangedOrFinding(args, before, where);
      // A synchronous throw is expected when a reader fails, and from the synchronous forms
      // when a check of the shuffle fails.
      const fine = expected === undefined || expected === 'throws' || (!entry.async && err.message === expected);
      if (!fine) throw new Finding(`${where}: threw "${err.message}", expected ${expected === 'returns' ? 'a result' : `"${expected}"`}${entry.async ? ' through the promise' : ''}`);
      return;
    }
    s.returned++;
    if (!entry) return;
    if (expected === 'throws' || (expected !== undefined && expected !== 'returns' && !entry.async)) {
      throw new Finding(`${where}: returned ${describe(result)}, expected ${expected === 'throws' ? 'a throw' : `"${expected}"`}`);
    }
    if (entry.async) {
      if (!(result instanceof Promise)) throw new Finding(`${where}: returned ${describe(result)}, not a promise`);
      // Handled at once, so that a rejection is never reported as unhandled.
      const outcome = result.then((value) => ({ value }), (error) => ({ error }));
      // The result is judged against the arguments as they were; now and then they are spoilt
      // while the call runs, which must change nothing.
      const frozen = args.map((a) => (ArrayBuffer.isView(a) ? elements(a) : a));
      const spoilt = g.bool(0.25);
      if (spoilt) for (const a of args) if (ArrayBuffer.isView(a)) spoil(g, a);
      pending.push({ outcome, args, frozen, spoilt, before, entry, where, name, expected });
      return;
    }
    try {
      entry.check(result, args, before);
      unchanged(args, before, entry.writes);
    } catch (e) {
      throw new Finding(`${where}: ${e.message}`);
    }
  }

  function unchangedOrFinding(args, before, where) {
    try {
      unchanged(args, before);
    } catch (e) {
      throw new Finding(`${where}: ${e.message}`);
    }
  }

  function useClass(name) {
    const cls = binding[name];
    const entry = surface[name];
    const s = stat(name);
    if (entry.noConstructor) {
      const args = Array.from({ length: g.int(0, 3) }, () => g.any());
      const how = g.pick(['new', 'call', 'reflect']);
      const where = `call #${call} ${how} ${name}(${args.map(describe).join(', ')})`;
      trace(where);
      s.calls++;
      let thrown;
      try {
        if (how === 'new') new cls(...args);
        else if (how === 'call') cls.apply(receiver(g), args);
        else Reflect.construct(cls, args, class Other {});
      } catch (err) {
        thrown = err;
      }
      if (!(thrown instanceof Error) || thrown.message !== noConstructorMessage || Object.hasOwn(thrown, 'code')) {
        throw new Finding(`${where}: expected the no-constructor error, got ${thrown ? `"${thrown.message}" (code ${describe(thrown.code)})` : 'no error'}`);
      }
      s.threw++;
      return;
    }
    const live = pool.filter((p) => p.cls === cls);
    if (live.length === 0 || g.bool(0.2)) return construct(name, cls, entry, s);
    // A method on a pooled instance or on a wrong receiver.
    const methodName = g.pick(Object.keys(entry.methods));
    const method = entry.methods[methodName];
    const fn = cls.prototype[methodName];
    const target = g.pick(live);
    const wrong = g.bool(0.1);
    const self = wrong
      ? g.pick([undefined, null, 0, {}, cls.prototype, Object.create(target.object), new Proxy(target.object, {}), binding, () => {}, new Uint8Array(32), g.any()])
      : target.object;
    const state = wrong ? null : target.state;
    if (!wrong && entry.cost(state) > 4096) {
      s.skipped++;
      return;
    }
    const args = mutate(g, method.args(g, state));
    const where = `call #${call} ${name}.prototype.${methodName}.call(${wrong ? describe(self) : `instance ${target.where}`}, ${args.map(describe).join(', ')})`;
    trace(where);
    s.calls++;
    let result;
    try {
      result = fn.apply(self, args);
    } catch (err) {
      s.threw++;
      // The host checks a method's receiver against the class before the callback runs: only an
      // object the constructor made passes.
      if (hostReceiverCheck(err) && (wrong || !target.instance)) {
        s.codes.set('host receiver check', (s.codes.get('host receiver check') || 0) + 1);
        return;
      }
      checkError(err, where);
      s.codes.set(err.code, (s.codes.get(err.code) || 0) + 1);
      return;
    }
    // Only instances the constructor made answer; every other receiver must fail.
    if (wrong) throw new Finding(`${where}: a wrong receiver returned ${describe(result)}`);
    s.returned++;
    try {
      method.check(result, args, state);
    } catch (e) {
      throw new Finding(`${where}: ${e.message}`);
    }
    // Now and then against the per-position reference: caches never change a result.
    if (state && state.rounds <= 90 && state.count > 0 && u32(args[0]) < state.count && g.bool(0.02)) {
      const expect = computeShuffledIndex(u32(args[0]), state.count, state.seed, state.rounds);
      if (result !== expect) throw new Finding(`${where}: gave ${result}, the reference gives ${expect}`);
    }
  }

  function construct(name, cls, entry, s) {
    const args = mutate(g, entry.construct(g));
    const how = g.weighted([[8, () => 'new'], [1, () => 'call'], [1, () => 'reflect']]);
    const self = how === 'call' ? g.pick([undefined, null, {}, Object.create(cls.prototype), 7, binding, () => {}]) : undefined;
    const where = `call #${call} ${how} ${name}(${args.map(describe).join(', ')})${how === 'call' ? ` on ${describe(self)}` : ''}`;
    trace(where);
    const before = snapshot(args);
    s.calls++;
    let object;
    try {
      if (how === 'new') object = new cls(...args);
      else if (how === 'call') object = cls.apply(self, args);
      else object = Reflect.construct(cls, args, class Other extends cls {});
    } catch (err) {
      checkError(err, where);
      // Without `new` the constructor refuses before it reads anything.
      if (how === 'call' && !(err instanceof TypeError && err.code === 'InvalidArg' && /without 'new'/.test(err.message))) {
        throw new Finding(`${where}: expected the refusal of a call without new, got "${err.message}" (code ${describe(err.code)})`);
      }
      s.threw++;
      s.codes.set(err.code, (s.codes.get(err.code) || 0) + 1);
      unchangedOrFinding(args, before, where);
      return;
    }
    if (how === 'call') throw new Finding(`${where}: the constructor ran without new and returned ${describe(object)}`);
    s.returned++;
    unchangedOrFinding(args, before, where);
    if (!(object instanceof cls)) throw new Finding(`${where}: constructed ${describe(object)}, not an instance`);
    const state = entry.state(args);
    if (state) {
      // The caller's seed may change after construction without effect.
      if (ArrayBuffer.isView(args[0]) && args[0].length > 0 && g.bool(0.2)) args[0].fill(0xee);
      pool.push({ object, state, cls, where: `#${call}`, instance: true });
    }
    if (pool.length > 24) pool.splice(g.int(0, pool.length - 1), 1);
  }

  const classes = names.filter((n) => typeof binding[n] === 'function' && surface[n] && (surface[n].construct || surface[n].noConstructor));
  const plain = functions.filter((n) => !classes.includes(n));
  // The class without a constructor has one behaviour: it gets a few calls only.
  const common = functions.filter((n) => !(surface[n] && surface[n].noConstructor));
  const rare = common.length < functions.length;
  try {
    for (call = 0; call < options.calls; call++) {
      watchdog.progress(call);
      const name = g.bool(0.02) || !rare ? g.pick(functions) : g.pick(common);
      if (classes.includes(name)) useClass(name);
      else callFunction(name);
      if (pending.length >= 16) await settlePending();
      if (call % 2000 === 1999) {
        await settlePending();
        if (global.gc) global.gc();
        if (options.seconds && Date.now() - started > options.seconds * 1000) break;
      }
    }
    await settlePending();
    pool.length = 0;
    if (global.gc) {
      global.gc();
      await new Promise((resolve) => setImmediate(resolve));
      global.gc();
    }
  } finally {
    await watchdog.stop();
  }
  const seconds = (Date.now() - started) / 1000;
  for (const [name, s] of stats) {
    const codes = [...s.codes].map(([c, k]) => `${c} ${k}`).join(', ');
    console.log(`  ${name}: ${s.calls} calls, ${s.returned} returned, ${s.threw} threw${s.skipped ? `, ${s.skipped} skipped as too long` : ''}${codes ? ` (${codes})` : ''}`);
  }
  report(`surface fuzz: ${call} calls in ${seconds.toFixed(1)} s with seed ${seed}: no finding (${plain.length} functions, ${classes.length} classes)`);
}

// A worker that aborts the process when one step takes longer than `seconds`: a synchronous call
// cannot be interrupted from the main thread.
function startWatchdog(seconds, seed) {
  const shared = new Int32Array(new SharedArrayBuffer(8));
  const worker = new Worker(
    `const { workerData: { shared, seconds, seed } } = require('node:worker_threads');
     let last = -1, since = Date.now();
     setInterval(() => {
       const now = Atomics.load(shared, 0);
       if (now !== last) { last = now; since = Date.now(); return; }
       if (Atomics.load(shared, 1) === 0 && Date.now() - since > seconds * 1000) {
         process._rawDebug('surface fuzz: call #' + now + ' has run for more than ' + seconds + ' s; replay it with --seed ' + seed + ' --calls ' + (now + 1) + ' --trace');
         process.kill(process.pid, 'SIGABRT');
       }
     }, 250);`,
    { eval: true, workerData: { shared, seconds, seed } },
  );
  worker.unref();
  return {
    progress: (call) => Atomics.store(shared, 0, call),
    // Awaited: a thread still ending while the process exits can crash the leak checker.
    stop: () => {
      Atomics.store(shared, 1, 1);
      return worker.terminate();
    },
  };
}

function parseOptions(argv) {
  const o = { seed: undefined, calls: 20000, seconds: 0, trace: false, hangSeconds: 30 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--seed') o.seed = Number(argv[++i]) >>> 0;
    else if (a === '--calls') o.calls = Number(argv[++i]);
    else if (a === '--seconds') o.seconds = Number(argv[++i]);
    else if (a === '--hang-seconds') o.hangSeconds = Number(argv[++i]);
    else if (a === '--trace') o.trace = true;
    else throw new Error(`unknown option ${a}`);
  }
  return o;
}

main().catch((err) => {
  if (err instanceof Finding) report(`surface fuzz: FAILED: ${err.message}`);
  else console.error(err);
  console.error('surface fuzz: replay with the seed above and --calls up to the call number, adding --trace');
  process.exitCode = 1;
});
