'use strict';
// The fault module itself: it wraps every Node-API function the shipped module imports and, with
// nothing armed, behaves like the shipped module.
const { describe, test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { iota } = require('../binding/helpers');
const { productionPath, skip, binding, F, production, exportKeys, seed } = require('./fault_helpers');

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
