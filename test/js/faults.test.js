'use strict';
// Host failure paths, run in real Node against the fault-injecting copy of the module
// (build/test/consensus_shuffle_faults.node, built with `node scripts/build.js --tests`): the same
// binding objects, linked so that any chosen Node-API call can be made to fail.
const { describe, test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { spawnSync } = require('node:child_process');
const { iota, throwsWith } = require('./helpers');

const root = path.resolve(__dirname, '../..');
const faultsPath = path.join(root, 'build/test/consensus_shuffle_faults.node');
const productionPath = path.join(root, 'build/Release/consensus_shuffle.node');
const skip = fs.existsSync(faultsPath)
  ? false
  : `the fault-injecting module is not built (${path.relative(root, faultsPath)}); ` +
    'build it with `node scripts/build.js --tests` on Linux';

const binding = skip ? null : require(faultsPath);
const F = skip ? null : binding.__faults;
const production = require(productionPath);

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const statusNames = [
  'Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException',
  'Cancelled', 'EscapeCalledTwice', 'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull',
  'Closing', 'BigintExpected', 'DateExpected', 'ArrayBufferExpected', 'DetachableArraybufferExpected',
  'WouldDeadlock', 'NoExternalBuffersAllowed',
];
const GENERIC = 9;
const PENDING = 10;
const CANCELLED = 11;
const CLOSING = 16;
const NO_EXTERNAL = 22;

const internalNames = {
  shuffleList: 'shuffle_list',
  unshuffleList: 'unshuffle_list',
  asyncShuffleList: 'async_shuffle_list',
  asyncUnshuffleList: 'async_unshuffle_list',
  computeProposerIndexElectra: 'compute_proposer_index_electra',
  computeProposerIndex: 'compute_proposer_index',
  computeSyncCommitteeIndicesElectra: 'compute_sync_committee_indices_electra',
  computeSyncCommitteeIndices: 'compute_sync_committee_indices',
};
const classNames = ['ComputeShuffledIndex', 'AsyncInnerShuffle'];

// The export table as the shipped module has it; the fault module must have the same.
const exportKeys = Object.keys(production);
const functionKeys = exportKeys.filter((k) => k in internalNames);
const classKeys = exportKeys.filter((k) => classNames.includes(k));
const byteCountIndex = exportKeys.indexOf('ByteCount');

const seed = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 3);
const hostError = () => Object.assign(new Error('thrown by the host'), { code: 'HostThrew' });

// Lets the host collect dropped results and run their finalizers.
async function collect() {
  for (let i = 0; i < 4; i++) {
    gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// Arms each [name, nth, status, options] fault, runs `fn`, and disarms again whatever happens.
function withFaults(faults, fn) {
  F.disarm();
  for (const [name, nth, status, options] of faults) F.arm(name, nth, status, options);
  try {
    return fn();
  } finally {
    F.disarm();
  }
}

// The Node-API calls that `fn` makes, by function, and what it threw.
function callsOf(fn) {
  const before = Object.fromEntries(F.wrapped.map((n) => [n, F.calls(n)]));
  let error;
  try {
    fn();
  } catch (err) {
    error = err;
  }
  const calls = Object.fromEntries(F.wrapped.map((n) => [n, F.calls(n) - before[n]]).filter(([, c]) => c > 0));
  return { calls, error };
}

// Loads the module once more into this environment with the faults armed: the error the loader
// saw, if any, and the exports object as registration left it.
function loadWith(faults) {
  const module = { exports: {} };
  let error;
  withFaults(faults, () => {
    try {
      process.dlopen(module, faultsPath);
    } catch (err) {
      error = err;
    }
  });
  return { error, keys: Object.keys(module.exports), exports: module.exports };
}

function assertLoadFailed(result, message, code, missing) {
  assert.ok(result.error instanceof Error, `the load should throw ${message}`);
  assert.equal(result.error.message, message);
  assert.equal(result.error.code, code);
  assert.deepEqual(result.keys, exportKeys.filter((k) => !missing.includes(k)), `only ${missing} missing`);
}

// A child node process with a clean core-dump limit, for loads before any JavaScript runs and for
// the fatal stops.
function runChild(script, env = {}) {
  return spawnSync('/bin/sh', ['-c', 'ulimit -c 0; exec "$0" -e "$1"', process.execPath, script], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout: 30000,
  });
}

// Runs `fn` and checks that the module holds no more memory and no more host references than
// before, once dropped results are collected; `leakedRefs` are references the host refused to
// delete.
async function assertNoLeak(fn, { leakedRefs = 0 } = {}) {
  await collect();
  const before = F.stats();
  const outcome = await fn();
  await collect();
  const after = F.stats();
  assert.equal(after.allocations - before.allocations, 0, 'module allocations left behind');
  assert.equal(after.refsCreated - before.refsCreated - (after.refsDeleted - before.refsDeleted), leakedRefs,
    'host references left behind');
  return { outcome, before, after };
}

if (!skip) afterEach(() => F.disarm());

describe('fault host', { skip }, () => {
  test('wraps every Node-API function the shipped module imports', (t) => {
    const nm = spawnSync('nm', ['-u', '--format=posix', productionPath], { encoding: 'utf8' });
    if (nm.error) return t.skip('nm is not installed');
    const imported = nm.stdout.split('\n').map((l) => l.split(' ')[0]).filter((s) => s.startsWith('napi_'));
    assert.ok(imported.length > 10, 'nm found the Node-API imports');
    assert.deepEqual(imported.filter((s) => !F.wrapped.includes(s)), [], 'add them to test/faults/napi_calls.def');
  });

  test('has the shipped export table and behaves like the shipped module when nothing is armed', () => {
    assert.deepEqual(Object.keys(binding), exportKeys);
    assert.equal(Object.getOwnPropertyDescriptor(binding, '__faults').enumerable, false);
    const list = iota(300);
    assert.deepEqual(binding.shuffleList(list, seed, 90), production.shuffleList(list, seed, 90));
    assert.deepEqual(binding.unshuffleList(list, seed, 90), production.unshuffleList(list, seed, 90));
  });
});

describe('registration', { skip }, () => {
  test('a function that cannot be created names its internal name; the others are still set', () => {
    const { calls } = callsOf(() => loadWith([]));
    assert.equal(calls.napi_create_function, functionKeys.length, 'one napi_create_function per function');
    const statuses = [GENERIC, 1, CLOSING, 23];
    functionKeys.forEach((key, i) => {
      const status = statuses[i % statuses.length];
      const result = loadWith([['napi_create_function', i + 1, status]]);
      assertLoadFailed(result, `Failed to register function \`${internalNames[key]}\``,
        statusNames[status] ?? 'Unknown', [key]);
      assert.equal(typeof result.exports[functionKeys[(i + 1) % functionKeys.length]], 'function');
    });
  });

  test('a constant that cannot be created is missing, with the number-creation error', () => {
    assertLoadFailed(loadWith([['napi_create_uint32', 1, GENERIC]]),
      'Failed to convert unsigned 32-bit integer into napi number', 'GenericFailure', ['SHUFFLE_ROUNDS_MINIMAL']);
    const second = loadWith([['napi_create_uint32', 2, CLOSING]]);
    assertLoadFailed(second, 'Failed to convert unsigned 32-bit integer into napi number', 'Closing',
      ['SHUFFLE_ROUNDS_MAINNET']);
    assert.equal(second.exports.SHUFFLE_ROUNDS_MINIMAL, 10);
  });

  test('ByteCount: its object, a member number, or a member that cannot be set', () => {
    const rows = [
      { fault: ['napi_create_object', 1, GENERIC], message: 'Failed to create napi object' },
      { fault: ['napi_create_int32', 1, CLOSING], message: 'Failed to convert signed 32-bit integer into napi number' },
      { fault: ['napi_create_int32', 2, GENERIC], message: 'Failed to convert signed 32-bit integer into napi number' },
      // The set calls run through the exports before ByteCount, then One and Two.
      { fault: ['napi_set_named_property', byteCountIndex + 1, 1], message: 'Failed to defined enum `ByteCount`' },
      { fault: ['napi_set_named_property', byteCountIndex + 2, 23], message: 'Failed to defined enum `ByteCount`' },
    ];
    for (const { fault, message } of rows) {
      assertLoadFailed(loadWith([fault]), message, statusNames[fault[2]] ?? 'Unknown', ['ByteCount']);
    }
  });

  test('an export that cannot be set is missing and named', () => {
    // Set calls in order: each export before ByteCount, ByteCount's One and Two, ByteCount, each class.
    const setCall = (i) => (i < byteCountIndex ? i + 1 : i + 3);
    exportKeys.forEach((key, i) => {
      const status = i % 2 ? GENERIC : CLOSING;
      const prefix = classKeys.includes(key) ? 'Failed to register class' : 'Failed to register export';
      const result = loadWith([['napi_set_named_property', setCall(i), status]]);
      assertLoadFailed(result, `${prefix} \`${key}\``, statusNames[status], [key]);
    });
  });

  test('a class that cannot be defined is missing and named', (t) => {
    if (classKeys.length === 0) return t.skip('no class is exported yet');
    classKeys.forEach((_, i) => {
      const result = loadWith([['napi_define_class', i + 1, GENERIC]]);
      const missing = classKeys.filter((k) => !result.keys.includes(k));
      assert.equal(missing.length, 1);
      assertLoadFailed(result, `Failed to register class \`${missing[0]}\``, 'GenericFailure', missing);
    });
  });

  test('Node refuses property sets while an exception is pending, so the first failure is thrown last', () => {
    const probe = F.pendingProbe();
    assert.equal(probe.napi_set_named_property, PENDING);
    assert.equal(probe.napi_create_function, PENDING);
    assert.equal(probe.napi_define_class, PENDING);
    assert.equal(probe.napi_create_uint32, 0, 'value creators still work');
  });

  test('the first of several failures reaches the loader and every other export is set', () => {
    // Armed in another order than they fire: the first in registration order is the constant's.
    const faults = [
      ['napi_create_function', 1, 1],
      ['napi_create_object', 1, GENERIC], // ByteCount
      ['napi_create_uint32', 2, CLOSING],
    ];
    if (classKeys.length) faults.push(['napi_define_class', 1, GENERIC]);
    const result = loadWith(faults);
    const missingClass = classKeys.filter((k) => !result.keys.includes(k));
    assert.equal(missingClass.length, classKeys.length ? 1 : 0);
    assertLoadFailed(result, 'Failed to convert unsigned 32-bit integer into napi number', 'Closing',
      ['SHUFFLE_ROUNDS_MAINNET', functionKeys[0], 'ByteCount', ...missingClass]);
  });

  test('a failure at the first load of a process reaches require()', () => {
    const script = `
      const m = { exports: {} };
      try { process.dlopen(m, ${JSON.stringify(faultsPath)}); console.log(JSON.stringify({ loaded: true })); }
      catch (e) { console.log(JSON.stringify({ message: e.message, code: e.code, keys: Object.keys(m.exports) })); }
      try { require(${JSON.stringify(faultsPath)}); } catch (e) { console.log(JSON.stringify({ again: e.message })); }`;
    const child = runChild(script, { CS_FAULTS: `napi_create_function@1=${CLOSING},napi_create_object@1=-1` });
    assert.equal(child.status, 0, child.stderr);
    const [first, second] = child.stdout.trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(first, {
      message: `Failed to register function \`${internalNames[functionKeys[0]]}\``,
      code: 'Closing',
      keys: exportKeys.filter((k) => k !== functionKeys[0] && k !== 'ByteCount'),
    });
    assert.equal(second, undefined, 'the faults fire once: a later load succeeds');
  });
});

describe('status mapping', { skip }, () => {
  // One reader, read_uint32_array on shuffleList's first argument, failing with each status.
  const failReader = (status) => () =>
    withFaults([['napi_get_typedarray_info', 1, status]], () => binding.shuffleList(iota(4), seed, 10));

  test('each host status 1 to 22 becomes the code of its name', () => {
    for (let status = 1; status <= 22; status++) {
      if (status === PENDING) continue; // a PendingException record throws nothing (throw_error)
      throwsWith(failReader(status), 'Get TypedArray info failed', statusNames[status]);
    }
  });

  test('a status of 23 or more, or a negative one, becomes "Unknown"', () => {
    for (const status of [23, 24, 1024, 2 ** 31 - 1, -1, -(2 ** 31)]) {
      throwsWith(failReader(status), 'Get TypedArray info failed', 'Unknown');
    }
  });
});

describe('throw_error', { skip }, () => {
  const failInfo = (status, options) => [['napi_get_typedarray_info', 1, status, options]];

  test('a PendingException record leaves the pending exception as it is', () => {
    const error = hostError();
    const { calls, error: thrown } = withFaults(failInfo(PENDING, { throws: error }),
      () => callsOf(() => binding.shuffleList(iota(4), seed, 10)));
    assert.equal(thrown, error);
    // Not taken out and thrown again: the record is dropped before the host is asked anything.
    assert.equal(calls.napi_is_exception_pending, undefined);
    assert.equal(calls.napi_throw, undefined);
  });

  test('a PendingException record with nothing pending throws nothing', () => {
    const result = withFaults(failInfo(PENDING), () => binding.shuffleList(iota(4), seed, 10));
    assert.equal(result, undefined);
  });

  test('any other record thrown while an exception is pending loses to it', () => {
    for (const status of [GENERIC, 1, 23]) {
      const error = hostError();
      assert.throws(() => withFaults(failInfo(status, { throws: error }), () => binding.shuffleList(iota(4), seed, 10)),
        (e) => e === error);
    }
  });

  test('failures while making or throwing the error value are ignored', () => {
    const badSeed = new Uint8Array(31);
    const call = (faults) => withFaults(faults, () => binding.shuffleList(iota(4), badSeed, 10));
    // The code string: an error without a code.
    throwsWith(() => call([['napi_create_string_utf8', 1, GENERIC]]), 'Shuffling seed must be 32 bytes long', undefined);
    // The message string, the error or the throw: nothing is thrown and the call gives undefined.
    assert.equal(call([['napi_create_string_utf8', 2, GENERIC]]), undefined);
    assert.equal(call([['napi_create_error', 1, GENERIC]]), undefined);
    assert.equal(call([['napi_throw', 1, GENERIC]]), undefined);
  });

  test('the two fatal stops write their diagnostic and abort, raising no JavaScript error', () => {
    const rows = [
      { faults: "F.arm('napi_is_exception_pending', 1, 9);", diagnostic: 'Check exception status failed' },
      {
        faults: "F.arm('napi_get_typedarray_info', 1, 9, { throws: new Error('pending') });" +
          "F.arm('napi_get_and_clear_last_exception', 1, 9);",
        diagnostic: 'Get and clear last exception failed',
      },
    ];
    for (const { faults, diagnostic } of rows) {
      const child = runChild(`
        const b = require(${JSON.stringify(faultsPath)}); const F = b.__faults;
        ${faults}
        try { b.shuffleList(new Uint32Array(4), new Uint8Array(31), 10); } catch (e) { console.log('caught', e.message); }
        console.log('returned');`);
      assert.equal(child.signal, 'SIGABRT', `${diagnostic}: ${child.stdout} ${child.stderr}`);
      assert.match(child.stderr, new RegExp(diagnostic));
      assert.equal(child.stdout, '', 'no JavaScript ran after the stop');
    }
  });
});

describe('readers and creators', { skip }, () => {
  const shuffle = (faults, list = iota(5), s = seed, rounds = 10) =>
    withFaults(faults, () => binding.shuffleList(list, s, rounds));

  test('napi_get_cb_info failing fails every exported function before it reads anything', () => {
    for (const key of functionKeys) {
      throwsWith(() => withFaults([['napi_get_cb_info', 1, GENERIC]], () => binding[key]()),
        'Failed to initialize napi function call.', 'GenericFailure');
    }
  });

  test('a reference that cannot be created, for the list and for the seed', async () => {
    await assertNoLeak(() => throwsWith(() => shuffle([['napi_create_reference', 1, GENERIC]]),
      'Failed to create reference from Buffer', 'GenericFailure'));
    // The seed's reference: the list's view is released again.
    await assertNoLeak(() => throwsWith(() => shuffle([['napi_create_reference', 2, CLOSING]]),
      'Failed to create reference from Buffer', 'Closing'));
  });

  test('typed-array info failing deletes the reader\'s reference', async () => {
    for (const nth of [1, 2]) {
      await assertNoLeak(() => throwsWith(() => shuffle([['napi_get_typedarray_info', nth, GENERIC]]),
        'Get TypedArray info failed', 'GenericFailure'));
    }
  });

  test('a number conversion failing, and napi_typeof failing after it', async () => {
    await assertNoLeak(() => throwsWith(() => shuffle([['napi_get_value_int32', 1, GENERIC]]),
      'Failed to convert napi value Number into signed 32-bit integer', 'GenericFailure'));
    await assertNoLeak(() => throwsWith(
      () => shuffle([['napi_get_value_int32', 1, 6], ['napi_typeof', 1, CLOSING]]), '', 'Closing'));
    // A real non-number with napi_typeof failing: the typeof status, empty message.
    throwsWith(() => shuffle([['napi_typeof', 1, 23]], iota(5), seed, 'ten'), '', 'Unknown');
  });

  test('external buffers refused with NoExternalBuffersAllowed: an equal copy, the block freed once', async () => {
    const list = iota(1000);
    const expected = production.shuffleList(list, seed, 90);
    const { outcome, before, after } = await assertNoLeak(() => {
      const result = shuffle([['napi_create_external_arraybuffer', 1, NO_EXTERNAL]], list, seed, 90);
      assert.ok(result instanceof Uint32Array);
      assert.deepEqual(result, expected);
      return result;
    });
    assert.equal(outcome.buffer.byteLength, 4000);
    assert.equal(after.externalsCreated, before.externalsCreated, 'no external buffer made');
  });

  test('an external buffer is finalized once when its array is collected, freeing the block', async () => {
    const { before, after } = await assertNoLeak(() => {
      binding.shuffleList(iota(100), seed, 10);
    });
    assert.equal(after.externalsCreated - before.externalsCreated, 1);
    assert.equal(after.externalsFinalized - before.externalsFinalized, 1);
  });

  test('an ArrayBuffer that cannot be made, by either path or for an empty result', async () => {
    const rows = [
      { faults: [['napi_create_external_arraybuffer', 1, GENERIC]], code: 'GenericFailure' },
      { faults: [['napi_create_external_arraybuffer', 1, 23]], code: 'Unknown' },
      { faults: [['napi_create_external_arraybuffer', 1, NO_EXTERNAL], ['napi_create_arraybuffer', 1, CLOSING]], code: 'Closing' },
      { faults: [['napi_create_arraybuffer', 1, GENERIC]], list: new Uint32Array(0), code: 'GenericFailure' },
    ];
    for (const { faults, list, code } of rows) {
      await assertNoLeak(() => throwsWith(() => shuffle(faults, list), 'Create external arraybuffer failed', code));
    }
  });

  test('a typed array that cannot be made over the new buffer', async () => {
    const { before, after } = await assertNoLeak(() =>
      throwsWith(() => shuffle([['napi_create_typedarray', 1, GENERIC]]), 'Create TypedArray failed', 'GenericFailure'));
    // The host already owned the block and frees it with its buffer.
    assert.equal(after.externalsFinalized - before.externalsFinalized, 1);
    throwsWith(() => shuffle([['napi_create_typedarray', 1, CLOSING]], new Uint32Array(0)), 'Create TypedArray failed', 'Closing');
  });

  test('unref failing is thrown at once and the reference is still deleted', async () => {
    // The seed is released first, then the list.
    for (const nth of [1, 2]) {
      await assertNoLeak(() => throwsWith(() => shuffle([['napi_reference_unref', nth, GENERIC]]),
        'Failed to unref ArrayBuffer reference in drop', 'GenericFailure'));
    }
  });

  test('delete failing is thrown at once; the host keeps that one reference', async () => {
    for (const nth of [1, 2]) {
      await assertNoLeak(() => throwsWith(() => shuffle([['napi_delete_reference', nth, CLOSING]]),
        'Failed to delete ArrayBuffer reference in drop', 'Closing'), { leakedRefs: 1 });
    }
  });

  test('an allocation failure anywhere in a call is thrown as "Out of memory" and leaks nothing', async () => {
    let failed = 0;
    for (let nth = 1; ; nth++) {
      let thrown;
      await assertNoLeak(() => {
        F.failAllocation(nth);
        try {
          binding.shuffleList(iota(300), seed, 10);
        } catch (err) {
          thrown = err;
        } finally {
          F.failAllocation(0);
        }
      });
      if (!thrown) break;
      assert.equal(thrown.message, 'Out of memory');
      assert.equal(thrown.code, 'GenericFailure');
      failed++;
    }
    assert.ok(failed >= 2, `only ${failed} allocations in a call`);
  });

  test('every Node-API call of shuffleList failing in turn throws its status and leaks nothing', async () => {
    const run = () => binding.shuffleList(iota(300), seed, 10);
    run();
    const { calls } = callsOf(run);
    for (const [name, count] of Object.entries(calls)) {
      for (let nth = 1; nth <= count; nth++) {
        const where = `${name} call ${nth}`;
        await assertNoLeak(() => {
          let thrown;
          try {
            withFaults([[name, nth, CLOSING]], run);
          } catch (err) {
            thrown = err;
          }
          assert.ok(thrown instanceof Error, `${where}: nothing thrown`);
          assert.equal(thrown.code, 'Closing', `${where}: ${thrown.message}`);
        }, { leakedRefs: name === 'napi_delete_reference' ? 1 : 0 });
      }
    }
  });
});
