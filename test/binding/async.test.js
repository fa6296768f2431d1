'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker, MessageChannel } = require('node:worker_threads');
const binding = require('../..');
const { rng, randomBytes, randomIndices, iota, throwsWith } = require('./helpers');
const { seed, checkCases, noWorkCases, argumentCases, roundsCases } = require('./list_cases');

const { shuffleList, unshuffleList, asyncShuffleList, asyncUnshuffleList, AsyncInnerShuffle } = binding;
const root = path.resolve(__dirname, '../..');
const directions = [
  { name: 'asyncShuffleList', run: asyncShuffleList, sync: shuffleList },
  { name: 'asyncUnshuffleList', run: asyncUnshuffleList, sync: unshuffleList },
];

// Calls `fn`, which must return a promise rather than throw, and checks how it rejects.
async function rejectsWith(fn, message, code) {
  const promise = fn();
  assert.ok(promise instanceof Promise, 'expected a promise');
  await assert.rejects(promise, (err) => {
    assert.ok(err instanceof Error);
    assert.equal(err.message, message);
    assert.equal(err.code, code);
    return true;
  });
}

// Calls that keep every pool thread busy for a while, so that a call made next waits in the queue.
function occupyPool() {
  const big = iota(1 << 20);
  return Array.from({ length: 8 }, () => asyncShuffleList(big, seed, 90));
}

test('async results equal the synchronous ones in both directions', async () => {
  const next = rng(0xa5);
  for (const n of [0, 1, 2, 3, 257, 1000, 100000]) {
    for (const rounds of [10, 90]) {
      const s = randomBytes(next, 32);
      const list = randomIndices(next, n);
      const before = list.slice();
      for (const { name, run, sync } of directions) {
        const out = await run(list, s, rounds);
        assert.ok(out instanceof Uint32Array);
        assert.notEqual(out.buffer, list.buffer);
        assert.deepEqual(out, sync(list, s, rounds), `${name} n=${n} rounds=${rounds}`);
      }
      assert.deepEqual(await asyncUnshuffleList(await asyncShuffleList(list, s, rounds), s, rounds), list);
      assert.deepEqual(list, before, 'the caller\'s array is unchanged');
    }
  }
});

test('the checks of the shuffle reject the promise instead of throwing', async () => {
  for (const { run } of directions) {
    for (const { seedLength, rounds, message } of checkCases) {
      await rejectsWith(() => run(iota(3), new Uint8Array(seedLength), rounds), message, 'GenericFailure');
    }
  }
});

test('lists too short to shuffle and zero rounds resolve to a copy despite a bad seed', async () => {
  for (const { name, run } of directions) {
    for (const { list, seedLength, rounds } of noWorkCases) {
      const out = await run(list, new Uint8Array(seedLength), rounds);
      assert.deepEqual(out, list, `${name}: ${list.length} elements, ${rounds} rounds`);
      if (list.length > 0) assert.notEqual(out.buffer, list.buffer);
    }
  }
});

test('argument failures throw synchronously and return no promise', () => {
  for (const { run } of directions) {
    for (const { args, message, code } of argumentCases) throwsWith(() => run(...args), message, code);
  }
});

test('rounds convert as the synchronous forms convert them', async () => {
  for (const { name, run, sync } of directions) {
    for (const { rounds, readsAs } of roundsCases) {
      assert.deepEqual(await run(iota(50), seed, rounds), sync(iota(50), seed, readsAs), `${name}, ${rounds} rounds`);
    }
  }
});

test('hundreds of calls started together each settle with their own result', async () => {
  const next = rng(7);
  const calls = Array.from({ length: 400 }, (_, i) => {
    const { run, sync } = directions[i % 2];
    const s = randomBytes(next, 32);
    const list = randomIndices(next, 1 + Math.floor(next() * 3000));
    // Every tenth call fails its seed check, in among the others.
    const callSeed = i % 10 === 9 ? s.subarray(1) : s;
    return { promise: run(list, callSeed, 90), expected: callSeed.length === 32 ? sync(list, s, 90) : null };
  });
  const settled = await Promise.allSettled(calls.map((c) => c.promise));
  settled.forEach((outcome, i) => {
    if (calls[i].expected) assert.deepEqual(outcome.value, calls[i].expected, `call ${i}`);
    else assert.equal(outcome.reason.message, 'Shuffling seed must be 32 bytes long', `call ${i}`);
  });
});

test('calls from two worker threads and the main thread at once', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const b = require(${JSON.stringify(root)});
    const list = Uint32Array.from({ length: 20000 }, (_, i) => i * 3);
    Promise.all(Array.from({ length: 30 }, (_, i) => {
      const s = new Uint8Array(32).fill(workerData + i);
      return (i % 2 ? b.asyncUnshuffleList : b.asyncShuffleList)(list, s, 90);
    })).then((out) => parentPort.postMessage(out));`;
  const workers = [1, 100].map((base) => ({ base, worker: new Worker(source, { eval: true, workerData: base }) }));
  const results = workers.map(({ worker }) => new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  }));
  const list = Uint32Array.from({ length: 20000 }, (_, i) => i * 3);
  const mine = await Promise.all(Array.from({ length: 30 }, (_, i) => asyncShuffleList(list, new Uint8Array(32).fill(200 + i), 90)));
  mine.forEach((out, i) => assert.deepEqual(out, shuffleList(list, new Uint8Array(32).fill(200 + i), 90)));
  for (const [w, { base, worker }] of workers.entries()) {
    const out = await results[w];
    out.forEach((arr, i) => {
      const s = new Uint8Array(32).fill(base + i);
      assert.deepEqual(arr, (i % 2 ? unshuffleList : shuffleList)(list, s, 90), `worker ${base}, call ${i}`);
    });
    await worker.terminate();
  }
});

test('terminating workers with calls in flight does not crash the process', () => {
  // A child process, so that a crash shows as its exit rather than taking the suite down.
  const script = `
    const { Worker } = require('node:worker_threads');
    const root = ${JSON.stringify(root)};
    const b = require(root);
    // The worker's source names the package as the child quotes it: a Windows path's backslashes
    // written into this template would be read as escapes.
    const source = \`
      const { parentPort } = require('node:worker_threads');
      const b = require(\${JSON.stringify(root)});
      const list = Uint32Array.from({ length: 1 << 18 }, (_, i) => i);
      for (let i = 0; i < 16; i++) b.asyncShuffleList(list, new Uint8Array(32), 90).then(() => parentPort.postMessage('settled'));
      parentPort.postMessage('started');\`;
    (async () => {
      for (let round = 0; round < 4; round++) {
        const worker = new Worker(source, { eval: true });
        await new Promise((resolve) => worker.once('message', resolve));
        // Right away the first time; later once some calls are running or done.
        if (round > 0) await new Promise((resolve) => setTimeout(resolve, 5 * round));
        await worker.terminate();
      }
      const list = Uint32Array.from({ length: 1000 }, (_, i) => i);
      const out = await b.asyncShuffleList(list, new Uint8Array(32), 90);
      if (out.join() !== b.shuffleList(list, new Uint8Array(32), 90).join()) throw new Error('wrong result');
      console.log('main thread still works');
    })();`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.signal, null, `child killed by ${r.signal}: ${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /main thread still works/);
});

test('detaching the caller\'s buffer mid-flight neither crashes nor changes the result', async (t) => {
  const n = 50000;
  const detachers = [
    ['structuredClone with transfer', (list) => structuredClone(list, { transfer: [list.buffer] })],
    ['postMessage with transfer', (list) => {
      const { port1, port2 } = new MessageChannel();
      port1.postMessage(list, [list.buffer]);
      port1.close();
      port2.close();
      return null;
    }],
  ];
  if (typeof ArrayBuffer.prototype.transfer === 'function') {
    detachers.push(['ArrayBuffer.prototype.transfer', (list) => new Uint32Array(list.buffer.transfer())]);
  } else {
    t.diagnostic('ArrayBuffer.prototype.transfer is missing in this Node version');
  }
  for (const [name, detach] of detachers) {
    for (const { run, sync } of directions) {
      const list = randomIndices(rng(n), n);
      const expected = sync(list, seed, 90);
      const blockers = occupyPool();
      const promise = run(list, seed, 90);
      const moved = detach(list);
      assert.equal(list.buffer.byteLength, 0, `${name} detached the buffer`);
      // The memory the caller had now belongs to the new owner: scribbling on it must not matter.
      if (moved) moved.fill(0xdeadbeef);
      assert.deepEqual(await promise, expected, name);
      await Promise.all(blockers);
    }
  }
  // An array that is already detached reads as empty.
  const list = iota(10);
  structuredClone(list, { transfer: [list.buffer] });
  assert.deepEqual(await asyncShuffleList(list, seed, 90), new Uint32Array(0));
});

test('rewriting the caller\'s array mid-flight does not change the result', async () => {
  for (const { run, sync } of directions) {
    const list = randomIndices(rng(3), 50000);
    const expected = sync(list, seed, 90);
    const blockers = occupyPool();
    const promise = run(list, seed, 90);
    list.fill(0);
    let settled = false;
    promise.finally(() => { settled = true; });
    // Keep rewriting while the call may still be running.
    for (let k = 1; !settled; k++) {
      list.fill(k);
      await new Promise(setImmediate);
    }
    assert.deepEqual(await promise, expected);
    await Promise.all(blockers);
  }
});

test('AsyncInnerShuffle cannot be constructed', () => {
  assert.equal(typeof AsyncInnerShuffle, 'function');
  throwsWith(() => new AsyncInnerShuffle(), 'Class contains no `constructor`, can not new it!', undefined);
});
