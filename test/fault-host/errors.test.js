'use strict';
// How a refused call becomes a JavaScript error: host statuses mapped to codes, and throw_error with
// an exception pending or its own host calls refused.
const { describe, test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { iota, throwsWith } = require('../binding/helpers');
const {
  skip, binding, F, statusNames, GENERIC, PENDING, unknownStatuses, seed, hostError, withFaults, callsOf,
} = require('./fault_helpers');

if (!skip) afterEach(() => F.disarm());

describe('status mapping', { skip }, () => {
  // One reader, read_uint32_array on shuffleList's first argument, failing with each status.
  const failReader = (status) => () =>
    withFaults([['napi_get_typedarray_info', 1, status]], () => binding.shuffleList(iota(4), seed, 10));

  test('each host status 1 to 22 becomes the code of its name', () => {
    for (let status = 1; status <= 22; status++) {
      // PendingException too: with nothing pending, its record is thrown as any other.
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
    // Not taken out and thrown again: the record is dropped once the host says one is pending.
    assert.equal(calls.napi_is_exception_pending, 1);
    assert.equal(calls.napi_get_and_clear_last_exception, undefined);
    assert.equal(calls.napi_throw, undefined);
  });

  test('a PendingException record with nothing pending is thrown, never returned as a success', () => {
    throwsWith(() => withFaults(failInfo(PENDING), () => binding.shuffleList(iota(4), seed, 10)),
      'Get TypedArray info failed', 'PendingException');
  });

  test('any other record thrown while an exception is pending loses to it', () => {
    for (const status of [GENERIC, 1, 23]) {
      const error = hostError();
      assert.throws(() => withFaults(failInfo(status, { throws: error }), () => binding.shuffleList(iota(4), seed, 10)),
        (e) => e === error);
    }
  });

  test('an error value the host will not make or throw is thrown by the host\'s own napi_throw_error', () => {
    const badSeed = new Uint8Array(31);
    const call = (faults) => withFaults(faults, () => callsOf(() => binding.shuffleList(iota(4), badSeed, 10)));
    // The code string, the message string, the error or its throw: the same message and code.
    for (const fault of [['napi_create_string_utf8', 1], ['napi_create_string_utf8', 2], ['napi_create_error', 1], ['napi_throw', 1]]) {
      const { calls, error } = call([[...fault, GENERIC]]);
      assert.ok(error instanceof Error, `${fault}: nothing thrown`);
      assert.deepEqual([error.message, error.code], ['Shuffling seed must be 32 bytes long', 'GenericFailure'], `${fault}`);
      assert.equal(calls.napi_throw_error, 1, `${fault}`);
    }
    // Made and thrown whole, napi_throw_error is not needed.
    assert.equal(call([]).calls.napi_throw_error, undefined);
  });

  test('a host that cannot say whether an exception is pending, or give it out, still fails the call', () => {
    // Not known to be pending: the record is thrown.
    throwsWith(() => withFaults([['napi_is_exception_pending', 1, GENERIC]],
      () => binding.shuffleList(new Uint32Array(4), new Uint8Array(31), 10)), 'Shuffling seed must be 32 bytes long', 'GenericFailure');
    // Pending and kept by the host: it reaches the caller when the callback returns.
    const pending = hostError();
    assert.throws(() => withFaults([
      ['napi_get_typedarray_info', 1, GENERIC, { throws: pending }],
      ['napi_get_and_clear_last_exception', 1, GENERIC],
    ], () => binding.shuffleList(new Uint32Array(4), seed, 10)), (e) => e === pending);
  });
});
