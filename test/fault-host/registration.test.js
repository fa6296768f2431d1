'use strict';
// Registration under a refusing host: an export the host will not create or set is missing and named,
// and the first failure reaches the loader.
const { describe, test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadFrom } = require('../binding/helpers');
const {
  faultsPath, skip, F, statusNames, GENERIC, PENDING, CLOSING, NEGATIVE, internalNames, exportKeys,
  functionKeys, classKeys, byteCountIndex, hostError, callsOf, loadWith, assertLoadFailed, runChild, production,
} = require('./fault_helpers');

if (!skip) afterEach(() => F.disarm());

describe('registration', { skip }, () => {
  // The one place the module's table shows its internal names, so the check of them against
  // test/exports.js (nothing reads module.cpp itself).
  test('a function that cannot be created names its internal name; the others are still set', () => {
    const { calls } = callsOf(() => loadWith([]));
    assert.equal(calls.napi_create_function, functionKeys.length, 'one napi_create_function per function');
    const statuses = [GENERIC, 1, CLOSING, 23];
    functionKeys.forEach((key, i) => {
      const status = statuses[i % statuses.length];
      const result = loadWith([['napi_create_function', i + 1, status]]);
      const message = `Failed to register function \`${internalNames[key]}\``;
      assert.equal(result.error?.message, message, `src/binding/module.cpp: ${key}'s internal name, against test/exports.js`);
      assertLoadFailed(result, message, statusNames[status] ?? 'Unknown', [key]);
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
