'use strict';
// Result arrays are ordinary ArrayBuffers that JavaScript owns: they outlive the thread that made
// them, move between threads with a transfer list, and are refused or made whatever their size.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { MessageChannel } = require('node:worker_threads');
const binding = require('../..');
const { iota } = require('./helpers');

const root = path.resolve(__dirname, '../..');
const seed = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 3);
const statusNames = [
  'Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException',
  'Cancelled', 'EscapeCalledTwice', 'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull',
  'Closing', 'BigintExpected', 'DateExpected', 'ArrayBufferExpected', 'DetachableArraybufferExpected',
  'WouldDeadlock', 'NoExternalBuffersAllowed', 'Unknown',
];

// Each kind of result array, made from one expression over `b` (the module), `seed` and `iota`.
const kinds = {
  shuffleList: 'b.shuffleList(iota(1024), seed, 90)',
  asyncUnshuffleList: 'await b.asyncUnshuffleList(iota(1024), seed, 90)',
  computeSyncCommitteeIndicesElectra:
    'b.computeSyncCommitteeIndicesElectra(seed, iota(1024), new Uint16Array(1024).fill(32), 1024, 32e9, 1e9, 10)',
};
const prelude = `
  const b = require(${JSON.stringify(root)});
  const seed = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 3);
  const iota = (n) => Uint32Array.from({ length: n }, (_, i) => i);`;

// A child node process with no core dump, as a crash must fail the test and not the suite. Under an
// emulator the child is started as this runtime's binary, which the suite's runner sends through
// the emulator (a shell could not exec it).
function runChild(script, args = []) {
  const options = { encoding: 'utf8', timeout: 120000 };
  if (process.env.CS_TEST_EMULATOR) return spawnSync(process.execPath, [...args, '-e', script], options);
  return spawnSync('/bin/sh', ['-c', 'ulimit -c 0; exec "$0" "$@"', process.execPath, ...args, '-e', script], options);
}

test('a result a worker moves and posts outlives the worker, intact and writable', { skip: process.platform === 'win32' && 'needs /bin/sh' }, (t) => {
  for (const [kind, make] of Object.entries(kinds)) {
    // The worker moves the result's memory into a plain ArrayBuffer where the runtime can, posts it
    // with a transfer list and ends; the main thread then collects, waits and writes every element.
    const script = `${prelude}
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(\`${prelude.replace(/[`\\$]/g, '\\$&')}
        const { parentPort } = require('node:worker_threads');
        (async () => {
          const result = ${make};
          const moved = typeof ArrayBuffer.prototype.transfer === 'function' ? result.buffer.transfer() : result.buffer;
          parentPort.postMessage(moved, [moved]);
        })();\`, { eval: true });
      let received;
      worker.on('message', (m) => { received = new Uint32Array(m); });
      worker.on('error', (e) => { console.error(e); process.exit(3); });
      worker.on('exit', async () => {
        for (let i = 0; i < 8; i++) {
          globalThis.gc();
          await new Promise((resolve) => setTimeout(resolve, 10));
        }
        const expected = (async () => ${make})();
        const want = await expected;
        const same = received.length === want.length && received.every((v, i) => v === want[i]);
        received.fill(0xdeadbeef);
        globalThis.gc();
        const written = received.every((v) => v === 0xdeadbeef);
        console.log(JSON.stringify({ length: received.length, same, written }));
      });`;
    const child = runChild(script, ['--expose-gc']);
    assert.equal(child.signal, null, `${kind}: the process was killed by ${child.signal}\n${child.stderr}`);
    assert.equal(child.status, 0, `${kind}: ${child.stderr}`);
    assert.deepEqual(JSON.parse(child.stdout), { length: 1024, same: true, written: true }, kind);
  }
  if (typeof ArrayBuffer.prototype.transfer !== 'function') t.diagnostic('ArrayBuffer.prototype.transfer is missing: the buffers were posted as made');
});

test('postMessage with a transfer list detaches the sender\'s result and delivers it whole', async () => {
  const seedOf = seed;
  const makers = {
    shuffleList: () => binding.shuffleList(iota(1000), seedOf, 90),
    asyncShuffleList: () => binding.asyncShuffleList(iota(1000), seedOf, 90),
    computeSyncCommitteeIndices: () =>
      binding.computeSyncCommitteeIndices(seedOf, iota(1000), new Uint16Array(1000).fill(32), binding.ByteCount.Two, 512, 32e9, 1e9, 10),
  };
  for (const [kind, make] of Object.entries(makers)) {
    const result = await make();
    const copy = Uint32Array.from(result);
    const { port1, port2 } = new MessageChannel();
    try {
      const delivered = new Promise((resolve) => port2.once('message', resolve));
      port1.postMessage(result, [result.buffer]);
      assert.equal(result.buffer.byteLength, 0, `${kind}: the sender's buffer is detached`);
      assert.equal(result.length, 0, kind);
      assert.deepEqual(await delivered, copy, kind);
    } finally {
      port1.close();
      port2.close();
    }
  }
});

test('results are plain ArrayBuffers the host accounts and frees at collection', () => {
  const result = binding.unshuffleList(iota(1 << 16), seed, 10);
  assert.equal(result.byteOffset, 0);
  assert.equal(result.buffer.byteLength, result.byteLength, 'no spare memory behind the array');
  assert.equal(Object.getPrototypeOf(result.buffer), ArrayBuffer.prototype);
  assert.equal(structuredClone(result.buffer).byteLength, result.byteLength, 'clonable');
  // Resizing and detaching work as on any ArrayBuffer the host made.
  if (typeof ArrayBuffer.prototype.transfer === 'function') {
    const moved = result.buffer.transfer(8);
    assert.equal(result.buffer.detached, true);
    assert.equal(moved.byteLength, 8);
  }
});

// Memory the machine can spare for a child: the large tests below are skipped with a message
// where there is less.
function lacksMemory(total, free = total) {
  if (process.platform !== 'linux') return 'needs Linux (/proc) to watch the child\'s memory';
  if (os.totalmem() < total) return `needs ${total / 2 ** 30} GiB of memory, the machine has ${(os.totalmem() / 2 ** 30).toFixed(1)}`;
  const available = /MemAvailable:\s+(\d+) kB/.exec(fs.readFileSync('/proc/meminfo', 'utf8'));
  if (available && Number(available[1]) * 1024 < free) return `needs ${free / 2 ** 30} GiB free, ${(Number(available[1]) / 2 ** 20).toFixed(1)} GiB are`;
  return false;
}

// Runs `script` in a child watched for its resident memory: killed past `rssLimit` bytes (the work
// it must not do) or after `seconds`. Resolves to the child's outcome and what the watchdog saw.
function watched(script, { rssLimit, seconds }) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--expose-gc', '-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let peak = 0;
    let killed = null;
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const page = 4096;
    const poll = setInterval(() => {
      try {
        const rss = Number(fs.readFileSync(`/proc/${child.pid}/statm`, 'utf8').split(' ')[1]) * page;
        peak = Math.max(peak, rss);
        if (rss > rssLimit && !killed) {
          killed = `resident memory reached ${(rss / 2 ** 20).toFixed(0)} MiB`;
          child.kill('SIGKILL');
        }
      } catch {}
    }, 20);
    const timer = setTimeout(() => {
      killed = `no answer within ${seconds} s`;
      child.kill('SIGKILL');
    }, seconds * 1000);
    child.on('exit', (status, signal) => {
      clearInterval(poll);
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr, peak, killed });
    });
  });
}

// The address sanitizer's allocator, preloaded into the children of a sanitized run, writes the
// blocks it hands out: sparse arrays are not sparse there.
const sanitized = /asan/.test(process.env.LD_PRELOAD ?? '') && 'the sanitizer\'s allocator writes every block: no sparse arrays';

test('a list of 2^32 indices and a seed of 2 GiB are refused before anything is copied', { skip: sanitized || lacksMemory(0) }, async (t) => {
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
  const child = await watched(script, { rssLimit: 2 ** 30, seconds: 120 });
  assert.equal(child.killed, null, `${child.killed}: the call copied what it should refuse\n${child.stderr}`);
  assert.equal(child.status, 0, child.stderr);
  const answer = JSON.parse(child.stdout);
  if (answer.skip) return t.skip(`the runtime cannot make the list: ${answer.skip}`);
  const list = ['ActiveIndices must fit in a u32', 'GenericFailure'];
  const s = ['Shuffling seed must be 32 bytes long', 'GenericFailure'];
  assert.deepEqual(answer.out, [list, list, list, list, s, s]);
  assert.ok(answer.maxRSS < 2 ** 30, `peak resident memory ${answer.maxRSS}`);
});

test('a list of 2^30 + 1 indices is shuffled or refused with a status code, leaving nothing pending', { skip: lacksMemory(12 * 2 ** 30, 9 * 2 ** 30) }, async () => {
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
  const child = await watched(script, { rssLimit: 10 * 2 ** 30, seconds: 150 });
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
