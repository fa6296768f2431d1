// ESM entry: a CommonJS native binding gives ESM no named exports, so each is named here.
// Written by `node scripts/exports.js` from test/exports.js: edit that list, not this file.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const binding = require('./index.js');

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
// Not enumerable on the CommonJS module, so named after the exports.
export const cpu = binding.cpu;
export default binding;
