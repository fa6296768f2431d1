'use strict';
// Every export with each of its host calls, and each of its allocations, failing in turn: thrown with
// its status, and nothing leaked.
const { describe, test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { iota } = require('../binding/helpers');
const {
  skip, binding, F, CLOSING, seed, seeds, collect, withFaults, callsOf, assertNoLeak, internalNames, classNames,
} = require('./fault_helpers');

if (!skip) afterEach(() => F.disarm());

describe('every host call failing in turn', { skip }, () => {
  const n = 300;
  const balances = new Uint16Array(n).fill(32);
  const calls = {
    shuffleList: () => binding.shuffleList(iota(n), seed, 10),
    unshuffleList: () => binding.unshuffleList(iota(n), seed, 10),
    computeProposerIndexElectra: () => binding.computeProposerIndexElectra(seed, iota(n), balances, 32e9, 1e9, 10),
    computeProposerIndex: () => binding.computeProposerIndex(seed, iota(n), balances, 2, 32e9, 1e9, 10),
    computeSyncCommitteeIndicesElectra: () =>
      binding.computeSyncCommitteeIndicesElectra(seed, iota(n), balances, 16, 32e9, 1e9, 10),
    computeSyncCommitteeIndices: () =>
      binding.computeSyncCommitteeIndices(seed, iota(n), balances, 2, 16, 32e9, 1e9, 10),
    computeBalanceWeightedSelection: () =>
      binding.computeBalanceWeightedSelection(seed, iota(n), balances, 16, false, 32e9, 1e9, 10),
    computeProposerIndicesElectra: () =>
      binding.computeProposerIndicesElectra(seeds, iota(n), balances, 32e9, 1e9, 10),
    computeProposerIndices: () => binding.computeProposerIndices(seeds, iota(n), balances, 2, 32e9, 1e9, 10),
    ComputeShuffledIndex: () => new binding.ComputeShuffledIndex(seed, n, 10).get(7),
    shuffleListInPlace: () => binding.shuffleListInPlace(iota(n), seed, 10),
    unshuffleListInPlace: () => binding.unshuffleListInPlace(iota(n), seed, 10),
  };

  // The list shuffles allocate nothing of their own: their result is the host's buffer. Nor do
  // the proposers, whose lanes live on the stack (here every first candidate is accepted, so none
  // is handed over to the cached sampler), nor the selection in order (called so here), which
  // needs no calculator.
  const allocatesNothing = ['shuffleList', 'unshuffleList', 'computeProposerIndexElectra', 'computeProposerIndex',
    'computeProposerIndicesElectra', 'computeProposerIndices', 'computeBalanceWeightedSelection',
    'shuffleListInPlace', 'unshuffleListInPlace'];

  // A new function or class is failed call by call here; the background shuffles have a section of
  // their own (background.test.js) and the task type makes no call. A name here that is no export
  // (one renamed or dropped) would test nothing, so it fails too.
  test('every function and class of test/exports.js has a call here or a section of its own', () => {
    const elsewhere = ['asyncShuffleList', 'asyncUnshuffleList', 'AsyncInnerShuffle'];
    const callable = [...Object.keys(internalNames), ...classNames];
    assert.deepEqual(
      {
        missing: callable.filter((k) => !(k in calls) && !elsewhere.includes(k)),
        unknown: [...Object.keys(calls), ...elsewhere, ...allocatesNothing].filter((k) => !callable.includes(k)),
      },
      { missing: [], unknown: [] },
      'test/fault-host/each_call.test.js: a call in `calls` for each export, and no name that is none',
    );
  });

  // Calls whose refusal changes nothing the caller sees: the calculator's report of its cache size.
  const advisory = ['napi_adjust_external_memory'];

  for (const [key, run] of Object.entries(calls)) {
    const opts = { skip: typeof binding?.[key] !== 'function' && `${key} has not landed` };
    test(`${key}: each call throws its status and leaks nothing`, opts, async () => {
      run();
      const { calls: made, error } = callsOf(run);
      assert.equal(error, undefined);
      for (const [name, count] of Object.entries(made)) {
        for (let nth = 1; nth <= count; nth++) {
          const where = `${name} call ${nth}`;
          await assertNoLeak(() => {
            const { error: thrown } = withFaults([[name, nth, CLOSING]], () => callsOf(run));
            if (advisory.includes(name)) {
              assert.equal(thrown, undefined, `${where}: ${thrown?.message}`);
              return;
            }
            assert.ok(thrown instanceof Error, `${where}: nothing thrown`);
            assert.equal(thrown.code, 'Closing', `${where}: ${thrown.message}`);
            assert.notEqual(thrown.message, '', `${where}: thrown with no message`);
          }, { leakedRefs: name === 'napi_delete_reference' ? 1 : 0 });
        }
      }
    });

    test(`${key}: each allocation failing throws and leaks nothing`, opts, async () => {
      run();
      await collect();
      let failed = 0;
      for (let nth = 1; ; nth++) {
        // Most failed calls hand nothing to the host, so their balance is due at once; what a
        // JavaScript object already owns (a constructed calculator) waits for its collection.
        const before = F.stats();
        F.failAllocation(nth);
        const { error: thrown } = callsOf(run);
        F.failAllocation(0);
        if (!thrown) break;
        if (F.stats().allocations !== before.allocations) await collect();
        const after = F.stats();
        assert.equal(after.allocations, before.allocations, `allocation ${nth}: blocks left behind`);
        assert.equal(after.refsCreated - before.refsCreated, after.refsDeleted - before.refsDeleted,
          `allocation ${nth}: references left behind`);
        // The guard's "Out of memory", or the engine's own refusal of a block it could not get.
        assert.match(thrown.message, /^(Out of memory|Cannot allocate .*)$/, `allocation ${nth}`);
        assert.equal(thrown.code, 'GenericFailure');
        failed++;
      }
      if (allocatesNothing.includes(key)) assert.equal(failed, 0, `${key} allocates`);
      else assert.ok(failed >= 1, 'the call allocates');
    });
  }
});

// The in-place forms make every host call before they write: whichever call fails, the caller's
// list is as it was.
describe('the in-place forms write nothing when a host call fails', { skip }, () => {
  for (const key of ['shuffleListInPlace', 'unshuffleListInPlace']) {
    test(key, { skip: typeof binding?.[key] !== 'function' && `${key} has not landed` }, () => {
      const list = iota(300);
      const { calls: made } = callsOf(() => binding[key](list.slice(), seed, 10));
      assert.ok(Object.keys(made).length > 0);
      for (const [name, count] of Object.entries(made)) {
        for (let nth = 1; nth <= count; nth++) {
          const array = list.slice();
          const { error } = withFaults([[name, nth, CLOSING]], () => callsOf(() => binding[key](array, seed, 10)));
          assert.equal(error?.code, 'Closing', `${name} call ${nth}`);
          assert.deepEqual(array, list, `${name} call ${nth} failing: the list was written`);
        }
      }
    });
  }
});
