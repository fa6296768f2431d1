'use strict';
// The module's exports, in the order the module sets them on `exports`: the one list that the
// suites check every other place against (test/binding/exports.test.js names the file that
// disagrees). `node scripts/exports.js` writes the ESM entries and the export table's function
// rows (src/binding/function_table.inc) from it; CONTRIBUTING.md ("Adding an export") lists the
// places an export is added by hand.
//
// kind: 'constant' (a number), 'function', 'enum' (a frozen object of numbers) or 'class'.
// internal: a function's name in the module's table, which its registration failure names, and
// the name of its callback in src/binding/.
// The classes come together, in an order a runtime may change; exports added after them come
// after them, so that the earlier ones keep their places.
const EXPORTS = [
  { name: 'SHUFFLE_ROUNDS_MINIMAL', kind: 'constant' },
  { name: 'SHUFFLE_ROUNDS_MAINNET', kind: 'constant' },
  { name: 'shuffleList', kind: 'function', internal: 'shuffle_list' },
  { name: 'unshuffleList', kind: 'function', internal: 'unshuffle_list' },
  { name: 'asyncShuffleList', kind: 'function', internal: 'async_shuffle_list' },
  { name: 'asyncUnshuffleList', kind: 'function', internal: 'async_unshuffle_list' },
  { name: 'computeProposerIndexElectra', kind: 'function', internal: 'compute_proposer_index_electra' },
  { name: 'computeProposerIndex', kind: 'function', internal: 'compute_proposer_index' },
  { name: 'computeSyncCommitteeIndicesElectra', kind: 'function', internal: 'compute_sync_committee_indices_electra' },
  { name: 'computeSyncCommitteeIndices', kind: 'function', internal: 'compute_sync_committee_indices' },
  { name: 'ByteCount', kind: 'enum' },
  { name: 'ComputeShuffledIndex', kind: 'class' },
  { name: 'AsyncInnerShuffle', kind: 'class' },
  { name: 'computeBalanceWeightedSelection', kind: 'function', internal: 'compute_balance_weighted_selection' },
  { name: 'computeProposerIndicesElectra', kind: 'function', internal: 'compute_proposer_indices_electra' },
  { name: 'computeProposerIndices', kind: 'function', internal: 'compute_proposer_indices' },
  { name: 'shuffleListInPlace', kind: 'function', internal: 'shuffle_list_in_place' },
  { name: 'unshuffleListInPlace', kind: 'function', internal: 'unshuffle_list_in_place' },
].map((e) => Object.freeze(e));

// Properties the module defines after its exports, read-only and not enumerable, so that they are
// not among Object.keys of the module: the name of the CPU choice. The ESM entry and the
// declarations name them after the exports.
const HIDDEN = [{ name: 'cpu', kind: 'string' }].map((e) => Object.freeze(e));

const names = (kind) => EXPORTS.filter((e) => !kind || e.kind === kind).map((e) => e.name);
const firstClass = EXPORTS.findIndex((e) => e.kind === 'class');
const afterClasses = EXPORTS.findLastIndex((e) => e.kind === 'class') + 1;

module.exports = Object.freeze({
  EXPORTS: Object.freeze(EXPORTS),
  HIDDEN: Object.freeze(HIDDEN),
  // Every name, in order.
  NAMES: Object.freeze(names()),
  // The names before the classes, the classes, and the names after them.
  BEFORE_CLASSES: Object.freeze(EXPORTS.slice(0, firstClass).map((e) => e.name)),
  CLASSES: Object.freeze(names('class')),
  AFTER_CLASSES: Object.freeze(EXPORTS.slice(afterClasses).map((e) => e.name)),
  // Each function's name in the module's table.
  INTERNAL_NAMES: Object.freeze(Object.fromEntries(EXPORTS.filter((e) => e.internal).map((e) => [e.name, e.internal]))),
});
