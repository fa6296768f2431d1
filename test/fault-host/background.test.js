'use strict';
// The background list shuffles under a refusing host: refusals at the call, at completion and on the
// pool's thread; nothing leaked.
const { describe, test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { iota } = require('../binding/helpers');
const {
  faultsPath, skip, binding, F, production, statusNames, GENERIC, PENDING, CANCELLED, CLOSING, NEGATIVE,
  seed, hostError, collect,
} = require('./fault_helpers');

if (!skip) afterEach(() => F.disarm());

describe('background shuffles', { skip }, () => {
  const has = typeof binding?.asyncShuffleList === 'function';
  const opts = { skip: !has && 'asyncShuffleList has not landed' };
  const tick = () => new Promise((resolve) => setImmediate(resolve));

  // Starts one background shuffle with the faults armed (kept armed until its completion ran) and
  // the completion status substituted when `completion` is given. `check` sees the resolved array
  // before it is dropped; the result tells what was thrown or how the promise ended up, and the
  // host's counts around the call once everything dropped was collected.
  async function runAsync({ faults = [], completion, allocation = 0, list = iota(300), s = seed, rounds = 10, fn = 'asyncShuffleList', check } = {}) {
    await collect();
    const before = F.stats();
    F.disarm();
    for (const [name, nth, status, options] of faults) F.arm(name, nth, status, options);
    if (completion) F.nextCompletion(...completion);
    F.failAllocation(allocation);
    let thrown;
    let promise;
    let state = 'pending';
    let value;
    try {
      promise = binding[fn](list, s, rounds);
    } catch (err) {
      thrown = err;
    }
    const queued = promise !== undefined;
    try {
      if (queued) {
        promise.then((v) => { state = 'resolved'; value = v; }, (e) => { state = 'rejected'; value = e; });
        const deadline = Date.now() + 10000;
        // A call the checks refused made no work: its promise is rejected already.
        while (F.stats().worksCreated !== before.worksCreated && F.stats().worksCompleted === before.worksCompleted) {
          if (Date.now() > deadline) throw new Error('the work never completed');
          await tick();
        }
        for (let i = 0; i < 3; i++) await tick();
      }
    } finally {
      F.disarm();
      F.failAllocation(0);
    }
    const inspected = queued ? require('node:util').inspect(promise) : '';
    if (state === 'resolved') {
      check?.(value);
      value = undefined;
    }
    promise = undefined;
    await collect();
    const after = F.stats();
    const delta = Object.fromEntries(Object.keys(after).map((k) => [k, after[k] - before[k]]));
    return { thrown, queued, state, error: state === 'rejected' ? value : undefined, inspected, delta };
  }

  // Nothing of the call is left: memory, references, works and promise handles. A work the host
  // refused to delete keeps its promise as async resource, and with it the resolved array.
  function assertFreed(delta, { works = 0, refs = 0, deferreds = 0 } = {}) {
    if (works === 0) assert.equal(delta.allocations, 0, 'module allocations left behind');
    assert.equal(delta.refsCreated - delta.refsDeleted, refs, 'host references left behind');
    assert.equal(delta.worksCreated - delta.worksDeleted, works, 'async works left behind');
    assert.equal(delta.promisesCreated - delta.resolved - delta.rejected, deferreds, 'promises never settled');
  }

  test('without faults the promise resolves to the synchronous result', opts, async () => {
    let checked = false;
    const r = await runAsync({
      check: (value) => {
        assert.deepEqual(value, production.shuffleList(iota(300), seed, 10));
        checked = true;
      },
    });
    assert.equal(r.state, 'resolved');
    assert.ok(checked);
    assert.equal(r.delta.worksQueued, 1);
    assertFreed(r.delta);
  });

  test('undefined, the promise, the work or its queueing refused: thrown with what was refused', opts, async () => {
    const rows = [
      ['napi_get_undefined', GENERIC, 'Failed to get undefined for the background shuffle\'s resource name'],
      ['napi_create_promise', CLOSING, 'Failed to create a promise'],
      ['napi_create_async_work', 23, 'Failed to create the background shuffle\'s work'],
      ['napi_queue_async_work', 15, 'Failed to queue the background shuffle'],
    ];
    for (const [name, status, message] of rows) {
      const r = await runAsync({ faults: [[name, 1, status]] });
      assert.equal(r.queued, false, `${name}: no promise`);
      assert.ok(r.thrown instanceof Error, `${name}: thrown`);
      assert.equal(r.thrown.message, message);
      assert.equal(r.thrown.code, statusNames[status] ?? 'Unknown', name);
      assert.equal(r.delta.worksCompleted, 0, `${name}: no completion ran`);
      // The promise made before a refused work is settled quietly, never rejected unhandled.
      assert.equal(r.delta.rejected, 0);
      assertFreed(r.delta);
    }
  });

  test('argument failures and view releases are thrown before anything is queued', opts, async () => {
    const rows = [
      { faults: [['napi_get_cb_info', 1, GENERIC]], message: 'Failed to initialize napi function call.' },
      { faults: [['napi_create_reference', 2, GENERIC]], message: 'Failed to create reference from Buffer' },
      { faults: [['napi_get_typedarray_info', 1, GENERIC]], message: 'Get TypedArray info failed' },
      { faults: [['napi_get_value_int32', 1, GENERIC]], message: 'Failed to convert napi value Number into signed 32-bit integer' },
      { faults: [['napi_reference_unref', 1, GENERIC]], message: 'Failed to unref ArrayBuffer reference in drop' },
      { faults: [['napi_delete_reference', 2, GENERIC]], message: 'Failed to delete ArrayBuffer reference in drop', refs: 1 },
    ];
    for (const { faults, message, refs } of rows) {
      const r = await runAsync({ faults });
      assert.equal(r.queued, false, message);
      assert.equal(r.thrown?.message, message);
      assert.equal(r.thrown.code, 'GenericFailure');
      assert.equal(r.delta.worksQueued, 0, `${message}: nothing queued`);
      assertFreed(r.delta, { refs });
    }
  });

  test('completion as Cancelled settles nothing and frees everything', opts, async () => {
    // Cancelled after the shuffle ran (its result is dropped), and before it ran (nothing to drop).
    for (const execute of [true, false]) {
      const r = await runAsync({ completion: [CANCELLED, { execute }] });
      assert.equal(r.delta.worksCompleted, 1);
      assert.equal(r.state, 'pending', `execute ${execute}`);
      assert.match(r.inspected, /<pending>/);
      assertFreed(r.delta, { deferreds: 1 });
    }
  });

  test('completion with another status rejects with its code', opts, async () => {
    for (const [status, execute] of [[GENERIC, true], [CLOSING, false], [23, true], [NEGATIVE, true], [PENDING, true]]) {
      const r = await runAsync({ completion: [status, { execute }] });
      assert.equal(r.state, 'rejected', `status ${status}`);
      assert.ok(r.error instanceof Error);
      assert.equal(r.error.message, 'The background shuffle did not complete');
      assert.equal(r.error.code, statusNames[status] ?? 'Unknown');
      assertFreed(r.delta);
    }
    // Completed as done although the shuffle never ran.
    const never = await runAsync({ completion: [0, { execute: false }] });
    assert.equal(never.state, 'rejected');
    assert.deepEqual([never.error.message, never.error.code], ['The background shuffle never ran', 'GenericFailure']);
    assertFreed(never.delta);
  });

  test('the result buffer or its reference refused at the call: thrown, nothing queued', opts, async () => {
    const rows = [
      { faults: [['napi_create_arraybuffer', 1, GENERIC]], message: 'Create arraybuffer failed', code: 'GenericFailure' },
      { faults: [['napi_create_reference', 3, CLOSING]], message: 'Failed to create reference from ArrayBuffer', code: 'Closing' },
    ];
    for (const { faults, message, code } of rows) {
      const r = await runAsync({ faults });
      assert.equal(r.queued, false, message);
      assert.equal(r.thrown?.message, message);
      assert.equal(r.thrown.code, code);
      assert.equal(r.delta.worksQueued, 0);
      assertFreed(r.delta);
    }
  });

  test('the result array failing at completion rejects with its error', opts, async () => {
    const rows = [
      { faults: [['napi_create_typedarray', 1, 23]], message: 'Create TypedArray failed', code: 'Unknown' },
      { faults: [['napi_get_reference_value', 1, CLOSING]], message: 'Failed to get ArrayBuffer reference', code: 'Closing' },
    ];
    for (const { faults, message, code } of rows) {
      const r = await runAsync({ faults });
      assert.equal(r.state, 'rejected', message);
      assert.equal(r.error.message, message);
      assert.equal(r.error.code, code);
      assertFreed(r.delta);
    }
  });

  test('a rejection whose error the host will not make still settles the promise', opts, async () => {
    // Completed with a failing status, so the completion rejects with "The background shuffle did
    // not complete": the code's string, the message's, the error itself or every string refused.
    const made = ['The background shuffle did not complete', 'GenericFailure'];
    const rows = [
      { faults: [['napi_create_string_utf8', 1, GENERIC]], error: made },
      { faults: [['napi_create_string_utf8', 2, CLOSING]], error: made },
      { faults: [['napi_create_error', 1, 23]], error: made },
      { faults: [['napi_create_string_utf8', 1, GENERIC, { times: 0 }]], error: made },
      // Not even the host's own error: rejected with undefined rather than left pending.
      { faults: [['napi_create_error', 1, GENERIC], ['napi_throw_error', 1, GENERIC]], error: undefined },
    ];
    for (const { faults, error } of rows) {
      const where = faults.map(([name]) => name).join(' and ');
      const r = await runAsync({ faults, completion: [GENERIC, { execute: true }] });
      assert.equal(r.state, 'rejected', where);
      if (error) {
        assert.ok(r.error instanceof Error, where);
        assert.deepEqual([r.error.message, r.error.code], error, where);
      } else {
        assert.equal(r.error, undefined, where);
      }
      assertFreed(r.delta);
    }
    // A pending exception the host will not say is pending is taken when the error is made.
    const thrown = hostError();
    const r = await runAsync({
      faults: [['napi_is_exception_pending', 1, GENERIC], ['napi_create_error', 1, GENERIC, { throws: thrown }]],
      completion: [GENERIC, { execute: true }],
    });
    assert.equal(r.state, 'rejected');
    assert.equal(r.error, thrown);
    assertFreed(r.delta);
  });

  test('an exception the host throws while making the result rejects the promise, and is not left uncaught', opts, async () => {
    const uncaught = [];
    const onUncaught = (e) => uncaught.push(e);
    process.on('uncaughtException', onUncaught);
    try {
      // While the array is made, or while the promise is resolved with it.
      const rows = [['napi_create_typedarray', PENDING], ['napi_create_typedarray', GENERIC], ['napi_resolve_deferred', PENDING]];
      for (const [name, status] of rows) {
        const error = hostError();
        const r = await runAsync({ faults: [[name, 1, status, { throws: error }]], fn: 'asyncUnshuffleList' });
        assert.equal(r.state, 'rejected', `${name} status ${status}`);
        assert.equal(r.error, error, 'rejected with the thrown value itself');
        assertFreed(r.delta);
      }
    } finally {
      process.off('uncaughtException', onUncaught);
    }
    assert.deepEqual(uncaught, []);
  });

  test('the checks reject at once: nothing copied, nothing queued, everything freed', opts, async () => {
    const rows = [
      { rounds: 256, message: 'Rounds must be between 0 and 255' },
      { rounds: -1, message: 'Rounds must be between 0 and 255' },
      { s: new Uint8Array(33), message: 'Shuffling seed must be 32 bytes long' },
    ];
    for (const { rounds, s, message } of rows) {
      const buffers = F.calls('napi_create_arraybuffer');
      const r = await runAsync({ rounds, s });
      assert.equal(r.state, 'rejected', message);
      assert.equal(r.error.message, message);
      assert.equal(r.error.code, 'GenericFailure');
      assert.equal(r.delta.worksCreated, 0, `${message}: work made`);
      assert.equal(F.calls('napi_create_arraybuffer'), buffers, `${message}: a buffer was made`);
      assertFreed(r.delta);
    }
  });

  test('a worker terminated with calls in flight deletes every buffer reference and frees every record', opts, async () => {
    const { Worker } = require('node:worker_threads');
    await collect();
    const before = F.stats();
    // At once, with every call still queued or running, and once some have finished.
    for (const wait of [0, 30]) {
      const worker = new Worker(`
        const { parentPort } = require('node:worker_threads');
        const b = require(${JSON.stringify(faultsPath)});
        const list = Uint32Array.from({ length: 1 << 18 }, (_, i) => i);
        for (let i = 0; i < 16; i++) b.asyncShuffleList(list, new Uint8Array(32), 90);
        parentPort.postMessage('started');`, { eval: true });
      await new Promise((resolve) => worker.once('message', resolve));
      if (wait) await new Promise((resolve) => setTimeout(resolve, wait));
      await worker.terminate();
    }
    await collect();
    const after = F.stats();
    assert.equal(after.worksCreated - before.worksCreated, 32);
    assert.equal(after.worksDeleted - before.worksDeleted, 32, 'works left behind');
    assert.equal(after.refsCreated - before.refsCreated, after.refsDeleted - before.refsDeleted, 'references left behind');
    assert.equal(after.allocations, before.allocations, 'module allocations left behind');
  });

  test('settling or deleting refused at completion: ignored, and the record is still freed', opts, async () => {
    // A refused settlement leaves the promise pending; a refused deletion leaves the host its work.
    const resolve = await runAsync({ faults: [['napi_resolve_deferred', 1, GENERIC]] });
    assert.equal(resolve.state, 'pending');
    assertFreed(resolve.delta, { deferreds: 1 });
    // A refusal of the checks is rejected at the call: a refused rejection is thrown there instead,
    // and the promise settled quietly.
    const reject = await runAsync({ faults: [['napi_reject_deferred', 1, GENERIC]], rounds: 256 });
    assert.equal(reject.queued, false);
    assert.equal(reject.thrown?.code, 'GenericFailure');
    assert.equal(reject.thrown.message, 'Failed to reject the promise');
    const promise = await runAsync({ faults: [['napi_create_promise', 1, CLOSING]], rounds: 256 });
    assert.deepEqual([promise.thrown?.message, promise.thrown?.code], ['Failed to create a promise', 'Closing']);
    assertFreed(promise.delta);
    assertFreed(reject.delta);
    const remove = await runAsync({ faults: [['napi_delete_async_work', 1, GENERIC]] });
    assert.equal(remove.state, 'resolved');
    assertFreed(remove.delta, { works: 1 });
  });

  test('each host call failing in turn: thrown, rejected or left pending, and nothing leaked', opts, async () => {
    const clean = await runAsync();
    assert.equal(clean.state, 'resolved');
    // The calls of one whole call, entry and completion, counted on a second run.
    const counts = Object.fromEntries(F.wrapped.map((n) => [n, F.calls(n)]));
    await runAsync();
    const made = F.wrapped.map((n) => [n, F.calls(n) - counts[n]]).filter(([, c]) => c > 0);
    for (const [name, count] of made) {
      for (let nth = 1; nth <= count; nth++) {
        const where = `${name} call ${nth}`;
        const r = await runAsync({ faults: [[name, nth, CLOSING]] });
        const error = r.thrown ?? r.error;
        if (error) {
          assert.equal(error.code, 'Closing', `${where}: ${error.message}`);
        } else {
          // Only a refused settlement or deletion goes unreported, as their codes are ignored: the
          // work's, or the result buffer's reference at completion.
          assert.ok(['napi_resolve_deferred', 'napi_delete_async_work', 'napi_delete_reference'].includes(name),
            `${where}: ${r.state} with no error`);
        }
        assertFreed(r.delta, {
          refs: name === 'napi_delete_reference' ? 1 : 0,
          works: name === 'napi_delete_async_work' ? 1 : 0,
          deferreds: r.state === 'pending' && r.queued ? 1 : 0,
        });
      }
    }
  });

  test('each allocation failing, on either thread: thrown or rejected, and nothing leaked', opts, async () => {
    let failed = 0;
    for (let nth = 1; ; nth++) {
      const r = await runAsync({ allocation: nth });
      const error = r.thrown ?? r.error;
      if (!error) {
        assert.equal(r.state, 'resolved', `allocation ${nth}`);
        break;
      }
      assert.equal(error.code, 'GenericFailure', `allocation ${nth}: ${error.message}`);
      assert.equal(error.message, 'Out of memory', `allocation ${nth}`);
      assertFreed(r.delta);
      failed++;
    }
    // The record and the seed's copy: the indices go straight into the result's buffer.
    assert.ok(failed >= 2, `only ${failed} allocations`);
  });
});
