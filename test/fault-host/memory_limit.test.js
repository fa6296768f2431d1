'use strict';
// Every result beyond the memory the process may have is refused before any work, whatever makes
// it: the fault module takes CS_MEMORY_LIMIT in place of the limit the engine reads (the physical
// memory, RLIMIT_AS, the cgroup's), so that the check is seen at a size any machine has.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { faultsPath, skip, runChild } = require('./fault_helpers');

describe('the memory the process may have', { skip }, () => {
  test('bounds every result: 1,000 indices fit in 4,000 bytes, 1,001 are refused', () => {
    const child = runChild(`
      const b = require(${JSON.stringify(faultsPath)});
      const seed = new Uint8Array(32).fill(7);
      const iota = (n) => Uint32Array.from({ length: n }, (_, i) => i);
      const active = iota(50);
      const balances = new Uint16Array(50).fill(32);
      const calls = {
        shuffleList: (n) => b.shuffleList(iota(n), seed, 10),
        unshuffleList: (n) => b.unshuffleList(iota(n), seed, 0),
        asyncShuffleList: (n) => b.asyncShuffleList(iota(n), seed, 10),
        asyncUnshuffleList: (n) => b.asyncUnshuffleList(iota(n), seed, 10),
        getMany: (n) => new b.ComputeShuffledIndex(seed, 2000, 10).getMany(iota(n)),
        getManyZeroRounds: (n) => new b.ComputeShuffledIndex(seed, 2000, 0).getMany(iota(n)),
        computeSyncCommitteeIndices: (n) => b.computeSyncCommitteeIndices(seed, active, balances, b.ByteCount.One, n, 32e9, 1e9, 10),
        computeSyncCommitteeIndicesElectra: (n) => b.computeSyncCommitteeIndicesElectra(seed, active, balances, n, 32e9, 1e9, 10),
        computeBalanceWeightedSelection: (n) => b.computeBalanceWeightedSelection(seed, active, balances, n, true, 32e9, 1e9, 10),
        inOrderSelection: (n) => b.computeBalanceWeightedSelection(seed, active, balances, n, false, 32e9, 1e9, 10),
        computeProposerIndices: (n) => b.computeProposerIndices(new Uint8Array(32 * n), active, balances, b.ByteCount.Two, 32e9, 1e9, 10),
        computeProposerIndicesElectra: (n) => b.computeProposerIndicesElectra(new Uint8Array(32 * n), active, balances, 32e9, 1e9, 10),
      };
      (async () => {
        const out = {};
        for (const [name, call] of Object.entries(calls)) {
          out[name] = [];
          for (const n of [1000, 1001]) {
            try { out[name].push((await call(n)).length); } catch (e) { out[name].push([e.message, e.code]); }
          }
        }
        console.log(JSON.stringify(out));
      })();`, { CS_MEMORY_LIMIT: '4000' });
    assert.equal(child.status, 0, child.stderr);
    const out = JSON.parse(child.stdout);
    for (const [name, answers] of Object.entries(out)) {
      assert.deepEqual(answers, [1000, ['Cannot allocate a result of 1001 indices', 'GenericFailure']], name);
    }
    assert.equal(Object.keys(out).length, 12);
  });
});
