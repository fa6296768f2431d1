'use strict';
// Lists of GiBs given to the list shuffles: refused before any copy where they cannot be
// shuffled, shuffled or refused with a status code where they can. Each runs in a child watched
// for its resident memory (./memory.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { GiB, lacksMemory, watched } = require('./memory');

const root = path.resolve(__dirname, '../..');
const statusNames = [
  'Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException',
  'Cancelled', 'EscapeCalledTwice', 'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull',
  'Closing', 'BigintExpected', 'DateExpected', 'ArrayBufferExpected', 'DetachableArraybufferExpected',
  'WouldDeadlock', 'NoExternalBuffersAllowed', 'Unknown',
];

const prelude = `
  const b = require(${JSON.stringify(root)});
  const seed = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 3);
  const iota = (n) => Uint32Array.from({ length: n }, (_, i) => i);`;

// The address sanitizer's allocator, preloaded into the children of a sanitized run, writes the
// blocks it hands out: sparse arrays are not sparse there.
const sanitized = /asan/.test(process.env.LD_PRELOAD ?? '') && 'the sanitizer\'s allocator writes every block: no sparse arrays';

test('a list of 2^32 indices and a seed of 2 GiB are refused before anything is copied', { skip: sanitized }, async (t) => {
  if (lacksMemory(t, { free: GiB })) return;
  // Both are sparse: made by the host and never written, they take no memory until copied, which
  // the watchdog stops at 1 GiB.
  const script = `${prelude}
    let list;
    try { list = new Uint32Array(2 ** 32); } catch (e) { console.log(JSON.stringify({ skip: e.message })); process.exit(0); }
    const out = [];
    const record = (e) => out.push(e instanceof Error ? [e.message, e.code] : ['no error']);
    const hugeSeed = new Uint8Array(2 ** 31);
    (async () => {
      for (const fn of [b.shuffleList, b.unshuffleList]) { try { fn(list, seed, 90); record(null); } catch (e) { record(e); } }
      for (const fn of [b.asyncShuffleList, b.asyncUnshuffleList]) await fn(list, seed, 90).then(() => record(null), record);
      try { b.shuffleList(iota(10), hugeSeed, 90); record(null); } catch (e) { record(e); }
      await b.asyncShuffleList(iota(10), hugeSeed, 90).then(() => record(null), record);
      console.log(JSON.stringify({ out, maxRSS: process.resourceUsage().maxRSS * 1024 }));
    })();`;
  const child = await watched(script, { rssLimit: GiB, seconds: 120 });
  assert.equal(child.killed, null, `${child.killed}: the call copied what it should refuse\n${child.stderr}`);
  assert.equal(child.status, 0, child.stderr);
  const answer = JSON.parse(child.stdout);
  if (answer.skip) return t.skip(`the runtime cannot make the list: ${answer.skip}`);
  const list = ['ActiveIndices must fit in a u32', 'GenericFailure'];
  const s = ['Shuffling seed must be 32 bytes long', 'GenericFailure'];
  assert.deepEqual(answer.out, [list, list, list, list, s, s]);
  assert.ok(answer.maxRSS < GiB, `peak resident memory ${answer.maxRSS}`);
});

test('a list of 2^30 + 1 indices is shuffled or refused with a status code, leaving nothing pending', async (t) => {
  if (lacksMemory(t, { total: 12 * GiB, free: 9 * GiB })) return;
  // Just above 4 GiB, the largest Buffer of Node 18 and 20. At most one result lives at a time
  // (the list itself is never written, so it takes no memory), though the collector may give the
  // first back only while the second is made: 4 to 8 GiB resident.
  const script = `${prelude}
    const n = 2 ** 30 + 1;
    const out = [];
    process.on('uncaughtException', (e) => { console.log(JSON.stringify({ uncaught: String(e), code: e?.code })); process.exit(4); });
    const outcome = (r) => r instanceof Error ? { error: r.message, code: r.code, isError: true } : { length: r.length };
    (async () => {
      let list = new Uint32Array(n);
      try { out.push(outcome(b.shuffleList(list, seed, 1))); } catch (e) { out.push(outcome(e)); }
      globalThis.gc();
      // The timer is cleared once the call settles: left running it would hold the child to its end.
      let timer;
      const settled = await Promise.race([
        b.asyncUnshuffleList(list, seed, 1).then(outcome, outcome),
        new Promise((resolve) => { timer = setTimeout(() => resolve({ pending: true }), 100000); }),
      ]);
      clearTimeout(timer);
      out.push(settled);
      console.log(JSON.stringify(out));
    })();`;
  const child = await watched(script, { rssLimit: 10 * GiB, seconds: 150 });
  assert.equal(child.killed, null, `${child.killed}\n${child.stderr}`);
  assert.equal(child.signal, null, `the child was killed by ${child.signal}, not by the watchdog (by the system for want of memory?)\n${child.stderr}`);
  assert.equal(child.status, 0, `${child.stdout}\n${child.stderr}`);
  const out = JSON.parse(child.stdout);
  assert.equal(out.length, 2);
  for (const r of out) {
    assert.ok(!r.pending, 'the promise never settled');
    if (r.isError) assert.ok(statusNames.includes(r.code), `code ${r.code}: ${r.error}`);
    else assert.equal(r.length, 2 ** 30 + 1);
  }
});
