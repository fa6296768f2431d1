'use strict';
// The list shuffles' argument readers and result creators refused by the host: thrown with the
// host's status, and nothing leaked.
const { describe, test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { iota, throwsWith } = require('../binding/helpers');
const {
  skip, binding, F, GENERIC, PENDING, CLOSING, functionKeys, seed, hostError, withFaults, callsOf,
  assertNoLeak,
} = require('./fault_helpers');

if (!skip) afterEach(() => F.disarm());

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
      () => shuffle([['napi_get_value_int32', 1, 6], ['napi_typeof', 1, CLOSING]]),
      'Failed to convert napi value into signed 32-bit integer', 'Closing'));
    // A real non-number with napi_typeof failing: the typeof status, the type wanted.
    throwsWith(() => shuffle([['napi_typeof', 1, 23]], iota(5), seed, 'ten'),
      'Failed to convert napi value into signed 32-bit integer', 'Unknown');
  });

  test('napi_typeof failing after each reader\'s conversion: a message naming the type wanted', () => {
    const n = 16;
    const balances = new Uint16Array(n).fill(32);
    // Each reader, reached by the first call of its conversion.
    const rows = [
      ['napi_get_value_int32', 'signed 32-bit integer', () => binding.shuffleList(iota(5), seed, 10)],
      ['napi_get_value_uint32', 'unsigned 32-bit integer',
        () => binding.computeProposerIndexElectra(seed, iota(n), balances, 32e9, 1e9, 10)],
      ['napi_get_value_int64', 'signed 64-bit integer',
        () => binding.computeProposerIndexElectra(seed, iota(n), balances, 32e9, 1e9, 10)],
      ['napi_get_value_bool', 'boolean',
        () => binding.computeBalanceWeightedSelection(seed, iota(n), balances, 4, true, 32e9, 1e9, 10)],
    ];
    for (const [conversion, wanted, call] of rows) {
      for (const [status, code] of [[CLOSING, 'Closing'], [1, 'InvalidArg'], [23, 'Unknown']]) {
        throwsWith(() => withFaults([[conversion, 1, 6], ['napi_typeof', 1, status]], call),
          `Failed to convert napi value into ${wanted}`, code);
      }
    }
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
