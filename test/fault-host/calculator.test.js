'use strict';
// ComputeShuffledIndex under a refusing host: construction, unwrapping, results, and the cache memory
// it reports.
const { describe, test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { throwsWith } = require('../binding/helpers');
const {
  skip, binding, F, production, GENERIC, CLOSING, seed, collect, withFaults, assertNoLeak,
} = require('./fault_helpers');

if (!skip) afterEach(() => F.disarm());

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
