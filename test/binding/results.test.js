'use strict';
// Result arrays are ordinary ArrayBuffers that JavaScript owns: they outlive the thread that made
// them and move between threads with a transfer list. Lists of GiBs, refused or made, are in
// test/large/lists.test.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const { MessageChannel } = require('node:worker_threads');
const binding = require('../..');
const { iota } = require('./helpers');

const root = path.resolve(__dirname, '../..');
const seed = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 3);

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

// The address sanitizer's allocator, preloaded into the children of a sanitized run, writes the
// blocks it hands out: sparse arrays are not sparse there.
const sanitized = /asan/.test(process.env.LD_PRELOAD ?? '') && 'the sanitizer\'s allocator writes every block: no sparse arrays';

// Where the kernel backs memory with huge pages only when asked (transparent huge pages on
// `madvise`), a list shuffle's large result asks for them before its first write; the other results
// do not. Read in a child from its AnonHugePages, around one result of 2^22 indices (16 MiB, whose
// aligned interior holds at least seven huge pages) made in fresh memory: at least one huge page
// where asked, none where not (the kernel may lack a free huge page, hence one and not seven).
function hugePagesMode() {
  if (process.platform !== 'linux') return 'transparent huge pages are Linux\'s';
  if (process.env.CS_TEST_EMULATED === '1') return 'the emulator maps memory its own way';
  if (sanitized) return 'the sanitizer\'s allocator writes every block as it hands it out';
  if (binding.cpu.startsWith('wasm')) return 'the WebAssembly build\'s results are the host\'s own ArrayBuffers';
  let mode;
  try {
    mode = /\[(\w+)\]/.exec(fs.readFileSync('/sys/kernel/mm/transparent_hugepage/enabled', 'utf8'))?.[1];
    fs.accessSync('/proc/self/smaps_rollup');
  } catch {
    return 'no transparent huge pages to read';
  }
  return mode === 'madvise' ? false : `transparent huge pages are [${mode}], not [madvise]`;
}

test('a large list shuffle result asks for huge pages before its first write', { skip: hugePagesMode() }, (t) => {
  const script = `${prelude}
    const fs = require('node:fs');
    const huge = () => Number(/AnonHugePages:\\s+(\\d+) kB/.exec(fs.readFileSync('/proc/self/smaps_rollup', 'utf8'))?.[1]);
    const list = iota(1 << 22);
    const keep = [];
    const grew = {};
    (async () => {
      for (const [name, make] of [
        ['shuffleList', () => b.shuffleList(list, seed, 1)],
        ['unshuffleList', () => b.unshuffleList(list, seed, 1)],
        ['asyncUnshuffleList', () => b.asyncUnshuffleList(list, seed, 1)],
        ['getMany', () => new b.ComputeShuffledIndex(seed, 1 << 22, 0).getMany(list)],
      ]) {
        const before = huge();
        keep.push(await make());
        grew[name] = huge() - before;
      }
      console.log(JSON.stringify(grew));
    })();`;
  const child = runChild(script);
  assert.equal(child.status, 0, child.stderr);
  const grew = JSON.parse(child.stdout);
  // A kernel that counts no AnonHugePages gives nothing to read.
  if (Object.values(grew).some((kB) => kB === null)) return t.skip('smaps_rollup has no AnonHugePages');
  for (const name of ['shuffleList', 'unshuffleList', 'asyncUnshuffleList']) assert.ok(grew[name] >= 2048, `${name}: AnonHugePages grew by ${grew[name]} kB`);
  assert.equal(grew.getMany, 0, 'getMany asks for no huge pages');
});
