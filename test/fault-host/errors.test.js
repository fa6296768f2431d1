'use strict';
// How a refused call becomes a JavaScript error: host statuses mapped to codes, and throw_error with
// an exception pending or its own host calls refused.
const { describe, test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { iota, throwsWith } = require('../binding/helpers');
const {
  faultsPath, skip, binding, F, statusNames, GENERIC, PENDING, unknownStatuses, seed, hostError, withFaults,
  callsOf, runChild,
} = require('./fault_helpers');

if (!skip) afterEach(() => F.disarm());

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
