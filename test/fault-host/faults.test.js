'use strict';
// Host failure paths, run in real Node against the fault-injecting copy of the module
// (build/test/consensus_shuffle_faults.node, built with `node scripts/build.js --tests`): the same
// binding objects, linked so that any chosen Node-API call can be made to fail.
const { describe, test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { spawnSync } = require('node:child_process');
const { iota, throwsWith, loadFrom, builtModule } = require('../binding/helpers');

const root = path.resolve(__dirname, '../..');
// CS_BUILD_DIR names another build folder (the emulated arm64 run); CS_FAULTS_MODULE another build
// of the fault module alone, e.g. one with the sanitizers.
const buildDir = path.resolve(root, process.env.CS_BUILD_DIR || 'build');
const faultsPath = path.resolve(root, process.env.CS_FAULTS_MODULE || path.join(buildDir, 'test/consensus_shuffle_faults.node'));
const productionPath = path.join(buildDir, 'Release/consensus_shuffle.node');
// A build of the fault module named by CS_FAULTS_MODULE is taken as it is.
const skip = process.env.CS_FAULTS_MODULE
  ? !fs.existsSync(faultsPath) && `${faultsPath} does not exist`
  : process.platform === 'linux'
    ? builtModule(faultsPath, ['src', 'test/fault-host']).skip
    : 'the fault-injecting module needs GNU ld (Linux)';

const binding = skip ? null : require(faultsPath);
const F = skip ? null : binding.__faults;
const production = skip ? null : require(productionPath);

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
// Codes beyond the table: 23 and up, and negative ones. Codes outside 0 to 31 cannot be held by
// napi_status without undefined behaviour, so a sanitized build is given in-range ones only.
const unknownStatuses = F?.sanitized ? [23, 24, 31] : [23, 24, 1024, 2 ** 31 - 1, -1, -(2 ** 31)];
const NEGATIVE = F?.sanitized ? 31 : -1;

const internalNames = {
  shuffleList: 'shuffle_list',
  unshuffleList: 'unshuffle_list',
  asyncShuffleList: 'async_shuffle_list',
  asyncUnshuffleList: 'async_unshuffle_list',
  computeProposerIndexElectra: 'compute_proposer_index_electra',
  computeProposerIndex: 'compute_proposer_index',
  computeSyncCommitteeIndicesElectra: 'compute_sync_committee_indices_electra',
  computeSyncCommitteeIndices: 'compute_sync_committee_indices',
  computeBalanceWeightedSelection: 'compute_balance_weighted_selection',
  computeProposerIndicesElectra: 'compute_proposer_indices_electra',
  computeProposerIndices: 'compute_proposer_indices',
};
const classNames = ['ComputeShuffledIndex', 'AsyncInnerShuffle'];

// The export table as the shipped module has it; the fault module must have the same.
const exportKeys = skip ? [] : Object.keys(production);
const functionKeys = exportKeys.filter((k) => k in internalNames);
const classKeys = exportKeys.filter((k) => classNames.includes(k));
const byteCountIndex = exportKeys.indexOf('ByteCount');

const seed = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 3);
const seeds = Uint8Array.from({ length: 96 }, (_, i) => i * 7 + 3);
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

// A child node process with no core dump, for loads before any JavaScript runs and for the fatal
// stops. Under an emulator the child is started as this runtime's binary, which the suite's runner
// sends through the emulator.
function runChild(script, env = {}) {
  const options = { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 60000 };
  if (process.env.CS_TEST_EMULATOR) return spawnSync(process.execPath, ['-e', script], options);
  return spawnSync('/bin/sh', ['-c', 'ulimit -c 0; exec "$0" -e "$1"', process.execPath, script], options);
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
    if (nm.error || nm.status !== 0) return t.skip(`nm cannot read the module (${nm.error?.code ?? nm.stderr.trim()})`);
    const imported = nm.stdout.split('\n').map((l) => l.split(' ')[0]).filter((s) => s.startsWith('napi_'));
    assert.ok(imported.length > 10, 'nm found the Node-API imports');
    assert.deepEqual(imported.filter((s) => !F.wrapped.includes(s)), [], 'add them to test/fault-host/napi_calls.def');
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

  test('the CPU choice\'s name that cannot be created or defined fails the load after every export', () => {
    // Its string is the first the registration creates; its property is the only one defined.
    const rows = [
      { fault: ['napi_create_string_utf8', 1, GENERIC], message: 'Failed to create napi string' },
      { fault: ['napi_define_properties', 1, CLOSING], message: 'Failed to register export `cpu`' },
    ];
    for (const { fault, message } of rows) {
      const result = loadWith([fault]);
      assertLoadFailed(result, message, statusNames[fault[2]], []);
      assert.equal(result.exports.cpu, undefined);
    }
    assert.equal(loadWith([]).exports.cpu, production.cpu);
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

  test('an exception the host throws during registration reaches the loader as it is', () => {
    // Node then refuses every later export: the module keeps going but cannot set them.
    for (const status of [PENDING, GENERIC]) {
      const error = hostError();
      const result = loadWith([['napi_set_named_property', 3, status, { throws: error }]]);
      assert.equal(result.error, error);
      assert.deepEqual(result.keys, exportKeys.slice(0, 2));
    }
  });

  test('an allocation failing during registration reaches the loader and leaks nothing', () => {
    for (let nth = 1; ; nth++) {
      const before = F.stats().allocations;
      F.failAllocation(nth);
      const result = loadWith([]);
      F.failAllocation(0);
      assert.equal(F.stats().allocations, before, `allocation ${nth}`);
      if (!result.error) break;
      assert.equal(result.error.message, 'Out of memory');
      assert.equal(result.error.code, 'GenericFailure');
      // What was set before the failure stays set, in order.
      assert.deepEqual(result.keys, exportKeys.slice(0, result.keys.length));
    }
  });

  test('a failure at the first load of a process reaches require()', () => {
    const script = `
      const m = { exports: {} };
      try { process.dlopen(m, ${JSON.stringify(faultsPath)}); console.log(JSON.stringify({ loaded: true })); }
      catch (e) { console.log(JSON.stringify({ message: e.message, code: e.code, keys: Object.keys(m.exports) })); }
      try { require(${JSON.stringify(faultsPath)}); } catch (e) { console.log(JSON.stringify({ again: e.message })); }`;
    const child = runChild(script, { CS_FAULTS: `napi_create_function@1=${CLOSING},napi_create_object@1=${NEGATIVE}` });
    assert.equal(child.status, 0, child.stderr);
    const [first, second] = child.stdout.trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(first, {
      message: `Failed to register function \`${internalNames[functionKeys[0]]}\``,
      code: 'Closing',
      keys: exportKeys.filter((k) => k !== functionKeys[0] && k !== 'ByteCount'),
    });
    assert.equal(second, undefined, 'the faults fire once: a later load succeeds');
  });

  test('the package loader passes a registration failure on unchanged', (t) => {
    // A binary that loads and refuses an export is no missing build: no rebuild hint, its own code.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-loader-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
    fs.symlinkSync(faultsPath, path.join(dir, 'build', 'Release', 'consensus_shuffle.node'));
    const thrown = loadFrom(dir, { CS_FAULTS: `napi_create_function@2=${CLOSING}` });
    assert.deepEqual(thrown, { message: `Failed to register function \`${internalNames[functionKeys[1]]}\``, code: 'Closing' });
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
    for (const status of unknownStatuses) {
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

  test('the result buffer that cannot be made, for a full or an empty result, or with the host throwing', async () => {
    const rows = [
      { faults: [['napi_create_arraybuffer', 1, GENERIC]], code: 'GenericFailure' },
      { faults: [['napi_create_arraybuffer', 1, 23]], code: 'Unknown' },
      { faults: [['napi_create_arraybuffer', 1, CLOSING]], list: new Uint32Array(0), code: 'Closing' },
    ];
    for (const { faults, list, code } of rows) {
      await assertNoLeak(() => throwsWith(() => shuffle(faults, list), 'Create arraybuffer failed', code));
    }
    // An exception the host left pending wins over the module's error.
    const error = hostError();
    await assertNoLeak(() => assert.throws(() => shuffle([['napi_create_arraybuffer', 1, PENDING, { throws: error }]]),
      (e) => e === error));
  });

  test('a typed array that cannot be made over the new buffer', async () => {
    await assertNoLeak(() =>
      throwsWith(() => shuffle([['napi_create_typedarray', 1, GENERIC]]), 'Create TypedArray failed', 'GenericFailure'));
    throwsWith(() => shuffle([['napi_create_typedarray', 1, CLOSING]], new Uint32Array(0)), 'Create TypedArray failed', 'Closing');
  });

  test('a list the checks refuse is not copied: no result buffer is made', async () => {
    const rows = [
      { s: new Uint8Array(31), rounds: 10, message: 'Shuffling seed must be 32 bytes long' },
      { s: seed, rounds: 256, message: 'Rounds must be between 0 and 255' },
      { s: seed, rounds: -1, message: 'Rounds must be between 0 and 255' },
    ];
    for (const { s, rounds, message } of rows) {
      await assertNoLeak(() => {
        const { calls, error } = callsOf(() => shuffle([], iota(5), s, rounds));
        assert.equal(error?.message, message);
        assert.equal(calls.napi_create_arraybuffer, undefined, `${message}: a buffer was made`);
      });
    }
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
});

describe('the selections', { skip }, () => {
  const has = typeof binding?.computeProposerIndex === 'function';
  const opts = { skip: !has && 'the selection functions have not landed' };
  const n = 300;
  const balances = new Uint16Array(n).fill(32);
  const proposer = (faults, byteCount = 2) =>
    withFaults(faults, () => binding.computeProposerIndex(seed, iota(n), balances, byteCount, 32e9, 1e9, 10));

  test('typed-array info failing for each borrowed span', opts, () => {
    for (const nth of [1, 2, 3]) {
      throwsWith(() => proposer([['napi_get_typedarray_info', nth, CLOSING]]), 'Get TypedArray info failed', 'Closing');
    }
  });

  test('ByteCount folds the failed integer read into its message', opts, () => {
    throwsWith(() => proposer([['napi_get_value_int32', 1, GENERIC]]),
      'Failed to convert napi value into enum `ByteCount`. GenericFailure, ' +
      'Failed to convert napi value Number into signed 32-bit integer', 'GenericFailure');
    // napi_typeof failing too leaves a record with no reason: its display form is the name alone.
    throwsWith(() => proposer([['napi_get_value_int32', 1, 6], ['napi_typeof', 1, CLOSING]]),
      'Failed to convert napi value into enum `ByteCount`. Closing', 'Closing');
  });

  test('64-bit and unsigned 32-bit reads failing', opts, () => {
    throwsWith(() => proposer([['napi_get_value_int64', 2, GENERIC]]),
      'Failed to convert napi value Number into signed 64-bit integer', 'GenericFailure');
    throwsWith(() => proposer([['napi_get_value_uint32', 1, 23]]),
      'Failed to convert napi value Number into unsigned 32-bit integer', 'Unknown');
    throwsWith(() => proposer([['napi_get_value_int64', 1, 6], ['napi_typeof', 1, 1]]), '', 'InvalidArg');
  });

  test('a proposer index that cannot be made into a number', opts, () => {
    throwsWith(() => proposer([['napi_create_uint32', 1, CLOSING]]),
      'Failed to convert unsigned 32-bit integer into napi number', 'Closing');
  });
});

describe('ComputeShuffledIndex', { skip }, () => {
  const has = typeof binding?.ComputeShuffledIndex === 'function';
  const opts = { skip: !has && 'ComputeShuffledIndex has not landed' };
  const make = () => new binding.ComputeShuffledIndex(seed, 1000, 90);
  const expected = has ? new production.ComputeShuffledIndex(seed, 1000, 90) : null;

  test('napi_get_cb_info failing in the constructor or in get', opts, async () => {
    await assertNoLeak(() => throwsWith(() => withFaults([['napi_get_cb_info', 1, GENERIC]], make),
      'Failed to initialize napi function call.', 'GenericFailure'));
    const c = make();
    throwsWith(() => withFaults([['napi_get_cb_info', 1, CLOSING]], () => c.get(5)),
      'Failed to initialize napi function call.', 'Closing');
    assert.equal(c.get(5), expected.get(5), 'still usable');
  });

  test('napi_wrap failing frees the calculator and wraps nothing', opts, async () => {
    const { before, after } = await assertNoLeak(() => throwsWith(
      () => withFaults([['napi_wrap', 1, CLOSING]], make), 'Failed to initialize class `constructor`', 'Closing'));
    assert.equal(after.wrapsCreated, before.wrapsCreated);
  });

  test('napi_unwrap failing throws the unwrap error and leaves the instance usable', opts, () => {
    const c = make();
    throwsWith(() => withFaults([['napi_unwrap', 1, 23]], () => c.get(5)),
      'Failed to unwrap exclusive reference of `ComputeShuffledIndex` type from napi value', 'Unknown');
    assert.equal(c.get(5), expected.get(5));
  });

  test('a result that cannot be made into a number', opts, () => {
    const c = make();
    throwsWith(() => withFaults([['napi_create_uint32', 1, GENERIC]], () => c.get(5)),
      'Failed to convert unsigned 32-bit integer into napi number', 'GenericFailure');
    throwsWith(() => withFaults([['napi_get_value_uint32', 1, GENERIC]], () => c.get(5)),
      'Failed to convert napi value Number into unsigned 32-bit integer', 'GenericFailure');
    assert.equal(c.get(5), expected.get(5));
  });

  test('the type tag refused: the wrap is taken off again and the calculator freed at once', opts, async () => {
    const before = F.stats();
    throwsWith(() => withFaults([['napi_type_tag_object', 1, CLOSING]], make),
      'Failed to initialize class `constructor`', 'Closing');
    const after = F.stats();
    assert.equal(after.allocations, before.allocations);
    assert.equal(after.wrapsCreated - before.wrapsCreated, 1);
    assert.equal(after.wrapsRemoved - before.wrapsRemoved, 1);
  });

  test('the type tag refused and the wrap kept: the finalizer frees the calculator later', opts, async () => {
    const { before, after } = await assertNoLeak(() => throwsWith(
      () => withFaults([['napi_type_tag_object', 1, GENERIC], ['napi_remove_wrap', 1, GENERIC]], make),
      'Failed to initialize class `constructor`', 'GenericFailure'));
    assert.equal(after.wrapsRemoved, before.wrapsRemoved);
    assert.equal(after.wrapsFinalized - before.wrapsFinalized, 1);
  });

  test('the type tag check failing throws the unwrap error with its status', opts, () => {
    const c = make();
    throwsWith(() => withFaults([['napi_check_object_type_tag', 1, CLOSING]], () => c.get(5)),
      'Failed to unwrap exclusive reference of `ComputeShuffledIndex` type from napi value', 'Closing');
    assert.equal(c.get(5), expected.get(5));
  });

  test('the cache size reported to the host is given back in full, refusals included', opts, async () => {
    let grown;
    const { before, after } = await assertNoLeak(() => {
      const start = F.stats().externalMemory;
      const c = make();
      // The first report is refused; later ones carry the whole growth since the last accepted one.
      withFaults([['napi_adjust_external_memory', 1, GENERIC]], () => c.get(0));
      for (let i = 1; i < 1000; i += 3) assert.equal(c.get(i), expected.get(i));
      grown = F.stats().externalMemory - start;
    });
    assert.ok(grown > 0, 'the caches were reported');
    assert.equal(after.externalMemory, before.externalMemory);
  });

  test('the finalizer frees the calculator once when its instance is collected', opts, async () => {
    const { before, after } = await assertNoLeak(() => {
      const start = F.stats().externalMemory;
      const c = make();
      for (let i = 0; i < 1000; i += 7) c.get(i);
    });
    assert.equal(after.wrapsCreated - before.wrapsCreated, 1);
    assert.equal(after.wrapsFinalized - before.wrapsFinalized, 1);
  });

  test('the finalizer frees the calculator even when the host refuses its memory report', opts, async () => {
    await collect();
    const before = F.stats();
    (() => {
      const c = make();
      for (let i = 0; i < 1000; i += 7) c.get(i);
    })();
    const reports = F.calls('napi_adjust_external_memory');
    F.arm('napi_adjust_external_memory', 1, GENERIC, { times: 0 });
    try {
      await collect();
    } finally {
      F.disarm();
    }
    assert.ok(F.calls('napi_adjust_external_memory') > reports, 'the finalizer reported the memory it gave back');
    const after = F.stats();
    assert.equal(after.wrapsFinalized - before.wrapsFinalized, 1);
    assert.equal(after.allocations, before.allocations);
  });
});

describe('every host call failing in turn', { skip }, () => {
  const n = 300;
  const balances = new Uint16Array(n).fill(32);
  const calls = {
    shuffleList: () => binding.shuffleList(iota(n), seed, 10),
    unshuffleList: () => binding.unshuffleList(iota(n), seed, 10),
    computeProposerIndexElectra: () => binding.computeProposerIndexElectra(seed, iota(n), balances, 32e9, 1e9, 10),
    computeProposerIndex: () => binding.computeProposerIndex(seed, iota(n), balances, 2, 32e9, 1e9, 10),
    computeSyncCommitteeIndicesElectra: () =>
      binding.computeSyncCommitteeIndicesElectra(seed, iota(n), balances, 16, 32e9, 1e9, 10),
    computeSyncCommitteeIndices: () =>
      binding.computeSyncCommitteeIndices(seed, iota(n), balances, 2, 16, 32e9, 1e9, 10),
    computeBalanceWeightedSelection: () =>
      binding.computeBalanceWeightedSelection(seed, iota(n), balances, 16, false, 32e9, 1e9, 10),
    computeProposerIndicesElectra: () =>
      binding.computeProposerIndicesElectra(seeds, iota(n), balances, 32e9, 1e9, 10),
    computeProposerIndices: () => binding.computeProposerIndices(seeds, iota(n), balances, 2, 32e9, 1e9, 10),
    ComputeShuffledIndex: () => new binding.ComputeShuffledIndex(seed, n, 10).get(7),
  };

  // Calls whose refusal changes nothing the caller sees: the calculator's report of its cache size.
  const advisory = ['napi_adjust_external_memory'];

  for (const [key, run] of Object.entries(calls)) {
    const opts = { skip: typeof binding?.[key] !== 'function' && `${key} has not landed` };
    test(`${key}: each call throws its status and leaks nothing`, opts, async () => {
      run();
      const { calls: made, error } = callsOf(run);
      assert.equal(error, undefined);
      for (const [name, count] of Object.entries(made)) {
        for (let nth = 1; nth <= count; nth++) {
          const where = `${name} call ${nth}`;
          await assertNoLeak(() => {
            const { error: thrown } = withFaults([[name, nth, CLOSING]], () => callsOf(run));
            if (advisory.includes(name)) {
              assert.equal(thrown, undefined, `${where}: ${thrown?.message}`);
              return;
            }
            assert.ok(thrown instanceof Error, `${where}: nothing thrown`);
            assert.equal(thrown.code, 'Closing', `${where}: ${thrown.message}`);
          }, { leakedRefs: name === 'napi_delete_reference' ? 1 : 0 });
        }
      }
    });

    test(`${key}: each allocation failing throws and leaks nothing`, opts, async () => {
      run();
      await collect();
      let failed = 0;
      for (let nth = 1; ; nth++) {
        // Most failed calls hand nothing to the host, so their balance is due at once; what a
        // JavaScript object already owns (a constructed calculator) waits for its collection.
        const before = F.stats();
        F.failAllocation(nth);
        const { error: thrown } = callsOf(run);
        F.failAllocation(0);
        if (!thrown) break;
        if (F.stats().allocations !== before.allocations) await collect();
        const after = F.stats();
        assert.equal(after.allocations, before.allocations, `allocation ${nth}: blocks left behind`);
        assert.equal(after.refsCreated - before.refsCreated, after.refsDeleted - before.refsDeleted,
          `allocation ${nth}: references left behind`);
        // The guard's "Out of memory", or the engine's own refusal of a block it could not get.
        assert.match(thrown.message, /^(Out of memory|Cannot allocate .*)$/, `allocation ${nth}`);
        assert.equal(thrown.code, 'GenericFailure');
        failed++;
      }
      // The list shuffles allocate nothing of their own: their result is the host's buffer. Nor
      // do the proposers, whose lanes live on the stack (here every first candidate is accepted,
      // so none is handed over to the cached sampler), nor the selection in order (called so
      // here), which needs no calculator.
      const allocatesNothing = ['shuffleList', 'unshuffleList', 'computeProposerIndexElectra', 'computeProposerIndex',
        'computeProposerIndicesElectra', 'computeProposerIndices', 'computeBalanceWeightedSelection'];
      if (allocatesNothing.includes(key)) assert.equal(failed, 0, `${key} allocates`);
      else assert.ok(failed >= 1, 'the call allocates');
    });
  }
});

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

  test('undefined, the promise, the work or its queueing refused: thrown with an empty message', opts, async () => {
    const rows = [
      ['napi_get_undefined', GENERIC],
      ['napi_create_promise', CLOSING],
      ['napi_create_async_work', 23],
      ['napi_queue_async_work', 15],
    ];
    for (const [name, status] of rows) {
      const r = await runAsync({ faults: [[name, 1, status]] });
      assert.equal(r.queued, false, `${name}: no promise`);
      assert.ok(r.thrown instanceof Error, `${name}: thrown`);
      assert.equal(r.thrown.message, '');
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

  test('completion with another status rejects with its code and an empty message', opts, async () => {
    for (const [status, execute] of [[GENERIC, true], [CLOSING, false], [23, true], [NEGATIVE, true], [PENDING, true]]) {
      const r = await runAsync({ completion: [status, { execute }] });
      assert.equal(r.state, 'rejected', `status ${status}`);
      assert.ok(r.error instanceof Error);
      assert.equal(r.error.message, '');
      assert.equal(r.error.code, statusNames[status] ?? 'Unknown');
      assertFreed(r.delta);
    }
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
