'use strict';
// The large tier's memory check (test/large/memory.js): where the machine lacks what a test needs,
// the test is skipped with a message naming the memory, unless CI is set, where the lack fails it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { lacksMemory } = require('../large/memory');

const PiB = 2 ** 50;

test('a large test lacking memory is skipped naming it, and fails under CI', { skip: process.platform !== 'linux' && 'the check reads /proc' }, (t) => {
  const saved = process.env.CI;
  t.after(() => (saved === undefined ? delete process.env.CI : (process.env.CI = saved)));
  const needs = [
    [{ total: PiB }, /^needs 1048576 GiB of memory, the machine has \d+(\.\d)? GiB$/],
    [{ free: PiB }, /^needs 1048576 GiB free, \d+(\.\d)? GiB are$/],
  ];
  for (const [need, message] of needs) {
    for (const ci of [undefined, '', 'false', 'true', '1', 'TRUE']) {
      if (ci === undefined) delete process.env.CI;
      else process.env.CI = ci;
      const skipped = [];
      const fake = { skip: (m) => skipped.push(m) };
      const where = `${JSON.stringify(need)} with CI=${ci}`;
      if (/^(1|true)$/i.test(ci ?? '')) {
        assert.throws(() => lacksMemory(fake, need), (e) => message.test(e.message.split(':')[0]) && /under CI/.test(e.message), where);
        assert.deepEqual(skipped, [], where);
      } else {
        assert.equal(lacksMemory(fake, need), true, where);
        assert.equal(skipped.length, 1, where);
        assert.match(skipped[0], message, where);
      }
    }
  }
  // What the machine has is no lack, under CI or not.
  process.env.CI = 'true';
  assert.equal(lacksMemory({ skip: assert.fail }, { total: 1, free: 1 }), false);
});
