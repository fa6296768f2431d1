// index.d.mts as `import ... from 'consensus-shuffle'` sees it: the same named exports as the
// CommonJS declarations, and the whole module as the default export. Lines under
// `@ts-expect-error` must fail to compile.
import binding, {
  ByteCount,
  ComputeShuffledIndex,
  SHUFFLE_ROUNDS_MAINNET,
  asyncShuffleList,
  computeProposerIndices,
  computeSyncCommitteeIndicesElectra,
  shuffleList,
  unshuffleListInPlace,
  type ShuffleError,
} from 'consensus-shuffle';
import * as namespace from 'consensus-shuffle';

const seed = new Uint8Array(32);
const list = Uint32Array.of(0, 1, 2, 3);
const balances = new Uint16Array(4).fill(32);

const shuffled: Uint32Array = shuffleList(list, seed, SHUFFLE_ROUNDS_MAINNET);
const viaDefault: Uint32Array = binding.unshuffleList(shuffled, seed, binding.SHUFFLE_ROUNDS_MINIMAL);
const viaNamespace: Uint32Array = namespace.shuffleList(list, seed, 10);
const later: Uint32Array = await asyncShuffleList(list, seed, 90);
const position: number = new ComputeShuffledIndex(seed, 4, 90).get(3);
const committee: Uint32Array = computeSyncCommitteeIndicesElectra(seed, list, balances, 512, 2048e9, 1e9, 90);
const proposers: Uint32Array = computeProposerIndices(new Uint8Array(32), list, balances, ByteCount.One, 32e9, 1e9, 90);
const same: typeof shuffleList = binding.shuffleList;
const inPlace: Uint32Array = unshuffleListInPlace(binding.shuffleListInPlace(list, seed, 90), seed, 90);
const code = (err: unknown): string => (err as ShuffleError).code;

// @ts-expect-error a plain array is not a Uint32Array
shuffleList([0, 1, 2], seed, 90);
// @ts-expect-error an awaited background result is the array, not a promise
const stillPending: Promise<number> = await asyncShuffleList(list, seed, 90);
// @ts-expect-error a width is 1 or 2
computeProposerIndices(seed, list, balances, 0, 32e9, 1e9, 90);
// @ts-expect-error the default export has no member the module lacks
binding.shuffle(list, seed, 90);
// @ts-expect-error the task type cannot be constructed
new binding.AsyncInnerShuffle();

void [viaDefault, viaNamespace, later, position, committee, proposers, same, inPlace, code, stillPending];
