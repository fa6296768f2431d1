'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const path = require('node:path');
const binding = require('../..');

const expectedKeys = [
  'SHUFFLE_ROUNDS_MINIMAL',
  'SHUFFLE_ROUNDS_MAINNET',
  'shuffleList',
  'unshuffleList',
  'asyncShuffleList',
  'asyncUnshuffleList',
  'computeProposerIndexElectra',
  'computeProposerIndex',
  'computeSyncCommitteeIndicesElectra',
  'computeSyncCommitteeIndices',
  'ByteCount',
  'ComputeShuffledIndex',
  'AsyncInnerShuffle',
];

test('exports are set in their fixed order', () => {
  assert.deepEqual(Object.keys(binding), expectedKeys);
});

test('constants are plain writable numbers', () => {
  assert.equal(binding.SHUFFLE_ROUNDS_MINIMAL, 10);
  assert.equal(binding.SHUFFLE_ROUNDS_MAINNET, 90);
  for (const name of ['SHUFFLE_ROUNDS_MINIMAL', 'SHUFFLE_ROUNDS_MAINNET']) {
    const d = Object.getOwnPropertyDescriptor(binding, name);
    assert.equal(typeof d.value, 'number');
    assert.equal(d.writable, true);
    assert.equal(d.enumerable, true);
  }
});

test('ByteCount has One and Two, no reverse entries, and cannot be changed', () => {
  assert.deepEqual(Object.entries(binding.ByteCount), [['One', 1], ['Two', 2]]);
  assert.equal(binding.ByteCount[1], undefined);
  assert.ok(Object.isFrozen(binding.ByteCount));
  assert.throws(() => {
    'use strict';
    binding.ByteCount.One = 2;
  }, TypeError);
});

test('each function is named after its export', () => {
  for (const key of expectedKeys) {
    if (typeof binding[key] === 'function') assert.equal(binding[key].name, key);
  }
});

test('a worker thread gets its own exports, and its end leaves ours working', async () => {
  const worker = new Worker(
    `const { parentPort } = require('node:worker_threads');
     const b = require(${JSON.stringify(path.resolve(__dirname, '../..'))});
     const out = b.shuffleList(Uint32Array.of(0,1,2,3,4,5,6,7,8,9), new Uint8Array(32), 10);
     parentPort.postMessage({ keys: Object.keys(b), out: Array.from(out) });
     setInterval(() => {}, 1000);`,
    { eval: true },
  );
  const message = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.deepEqual(message.keys, expectedKeys);
  assert.deepEqual(message.out, [6, 4, 8, 5, 3, 1, 9, 2, 7, 0]);
  await worker.terminate();
  const out = binding.shuffleList(Uint32Array.of(0, 1, 2, 3, 4, 5, 6, 7, 8, 9), new Uint8Array(32), 10);
  assert.deepEqual([...out], [6, 4, 8, 5, 3, 1, 9, 2, 7, 0]);
});
