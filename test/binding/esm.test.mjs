import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import * as esm from 'consensus-shuffle';

const cjs = createRequire(import.meta.url)('consensus-shuffle');

test('the ESM entry names every export of the CommonJS one, with the same values', () => {
  const named = Object.keys(esm).filter((k) => k !== 'default');
  // And `cpu`, which the CommonJS module holds as a property that is not enumerable.
  assert.deepEqual(named.sort(), [...Object.keys(cjs), 'cpu'].sort());
  assert.equal(esm.cpu, cjs.cpu);
  for (const key of Object.keys(cjs)) assert.equal(esm[key], cjs[key], key);
  assert.equal(esm.default, cjs);
});
