// Browser entry of the WebAssembly build: what the `browser` condition of `consensus-shuffle` and
// `consensus-shuffle/wasm` gives a bundler. The same named exports as index.mjs, in its order, and
// the same results, messages and codes as wasm.js; it imports no Node.js module. The module is
// fetched from consensus_shuffle.wasm beside this file (beside the bundle, once bundled: copy the
// package's consensus_shuffle.wasm there), compiled and instantiated before the exports are given
// (a top-level await). No environment is read: `cpu` is the build's own choice. The background
// forms run on the calling thread once the call has returned, and settle their promise as the
// native ones do.
import { instantiateNapiModule } from '@emnapi/core';
import { getDefaultContext } from '@emnapi/runtime';
import shim from './lib/wasi-shim.js';

const url = new URL('./consensus_shuffle.wasm', import.meta.url);

async function load() {
  const response = await fetch(url);
  if (!response.ok) {
    throw new Error(`consensus-shuffle: cannot fetch the WebAssembly build from ${url} (HTTP ${response.status}); serve the package's consensus_shuffle.wasm there`);
  }
  const { napiModule } = await instantiateNapiModule(new Uint8Array(await response.arrayBuffer()), {
    wasi: shim.createWasi({}),
    context: getDefaultContext(),
  });
  return napiModule.exports;
}

const binding = await load();
// A constant table, read-only as its type says.
Object.freeze(binding.ByteCount);

// The exports below are written by `node scripts/exports.js` from test/exports.js: edit that list,
// not them; the loader above is this file's own.
export const SHUFFLE_ROUNDS_MINIMAL = binding.SHUFFLE_ROUNDS_MINIMAL;
export const SHUFFLE_ROUNDS_MAINNET = binding.SHUFFLE_ROUNDS_MAINNET;
export const shuffleList = binding.shuffleList;
export const unshuffleList = binding.unshuffleList;
export const asyncShuffleList = binding.asyncShuffleList;
export const asyncUnshuffleList = binding.asyncUnshuffleList;
export const computeProposerIndexElectra = binding.computeProposerIndexElectra;
export const computeProposerIndex = binding.computeProposerIndex;
export const computeSyncCommitteeIndicesElectra = binding.computeSyncCommitteeIndicesElectra;
export const computeSyncCommitteeIndices = binding.computeSyncCommitteeIndices;
export const ByteCount = binding.ByteCount;
export const ComputeShuffledIndex = binding.ComputeShuffledIndex;
export const AsyncInnerShuffle = binding.AsyncInnerShuffle;
export const computeBalanceWeightedSelection = binding.computeBalanceWeightedSelection;
export const computeProposerIndicesElectra = binding.computeProposerIndicesElectra;
export const computeProposerIndices = binding.computeProposerIndices;
export const shuffleListInPlace = binding.shuffleListInPlace;
export const unshuffleListInPlace = binding.unshuffleListInPlace;
// Not enumerable on the module, so named after the exports.
export const cpu = binding.cpu;
export default binding;
