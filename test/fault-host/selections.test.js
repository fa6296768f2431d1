'use strict';
// The selections' readers and creators refused by the host.
const { describe, test, afterEach } = require('node:test');
const { iota, throwsWith } = require('../binding/helpers');
const { skip, binding, F, GENERIC, CLOSING, seed, withFaults } = require('./fault_helpers');

if (!skip) afterEach(() => F.disarm());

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
    // napi_typeof failing too: the integer read's record names the type it wanted.
    throwsWith(() => proposer([['napi_get_value_int32', 1, 6], ['napi_typeof', 1, CLOSING]]),
      'Failed to convert napi value into enum `ByteCount`. Closing, ' +
      'Failed to convert napi value into signed 32-bit integer', 'Closing');
  });

  test('64-bit and unsigned 32-bit reads failing', opts, () => {
    throwsWith(() => proposer([['napi_get_value_int64', 2, GENERIC]]),
      'Failed to convert napi value Number into signed 64-bit integer', 'GenericFailure');
    throwsWith(() => proposer([['napi_get_value_uint32', 1, 23]]),
      'Failed to convert napi value Number into unsigned 32-bit integer', 'Unknown');
    throwsWith(() => proposer([['napi_get_value_int64', 1, 6], ['napi_typeof', 1, 1]]),
      'Failed to convert napi value into signed 64-bit integer', 'InvalidArg');
  });

  test('a proposer index that cannot be made into a number', opts, () => {
    throwsWith(() => proposer([['napi_create_uint32', 1, CLOSING]]),
      'Failed to convert unsigned 32-bit integer into napi number', 'Closing');
  });
});
