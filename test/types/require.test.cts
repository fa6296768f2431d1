// index.d.ts as `require('consensus-shuffle')` sees it: good uses compile, and each line under
// `@ts-expect-error` must fail to (tsc reports a directive with nothing to excuse).
import cs = require('consensus-shuffle');

const seed = new Uint8Array(32);
const list = Uint32Array.of(0, 1, 2, 3);
const balances = new Uint16Array(4).fill(32);

const shuffled: Uint32Array = cs.shuffleList(list, seed, cs.SHUFFLE_ROUNDS_MAINNET);
const unshuffled: Uint32Array = cs.unshuffleList(shuffled, seed, cs.SHUFFLE_ROUNDS_MINIMAL);
const pending: Promise<Uint32Array> = cs.asyncUnshuffleList(unshuffled, seed, 90);
void pending.then((r: Uint32Array) => r.length);

const calculator = new cs.ComputeShuffledIndex(seed, list.length, 90);
const position: number = calculator.get(0);
const positions: Uint32Array = calculator.getMany(list);

const proposer: number = cs.computeProposerIndex(seed, list, balances, cs.ByteCount.One, 32e9, 1e9, 90);
const width: cs.ByteCount = cs.ByteCount.Two;
const committee: Uint32Array = cs.computeSyncCommitteeIndices(seed, list, balances, width, 512, 32e9, 1e9, 90);
const ptc: Uint32Array = cs.computeBalanceWeightedSelection(seed, list, balances, 512, false, 2048e9, 1e9, 90);
const proposers: Uint32Array = cs.computeProposerIndicesElectra(new Uint8Array(64), list, balances, 2048e9, 1e9, 90);
// The in-place forms return the array they were given, with its own type.
const reordered: typeof list = cs.unshuffleListInPlace(cs.shuffleListInPlace(list, seed, 90), seed, 90);

try {
  cs.shuffleList(list, new Uint8Array(31), 90);
} catch (err) {
  const code: string = (err as cs.ShuffleError).code;
  void code;
}

// @ts-expect-error a plain array is not a Uint32Array
cs.shuffleList([0, 1, 2], seed, 90);
// @ts-expect-error nor is another typed array
cs.unshuffleList(new Int32Array(4), seed, 90);
// @ts-expect-error the rounds are required
cs.shuffleList(list, seed);
// @ts-expect-error the background forms resolve later: a promise, not the array
const notYet: Uint32Array = cs.asyncShuffleList(list, seed, 90);
// @ts-expect-error positions are numbers
const text: string = calculator.get(0);
// @ts-expect-error a width is 1 or 2
cs.computeProposerIndex(seed, list, balances, 3, 32e9, 1e9, 90);
// @ts-expect-error ByteCount cannot be changed
cs.ByteCount.One = 2;
// @ts-expect-error shuffleIndices is a boolean
cs.computeBalanceWeightedSelection(seed, list, balances, 512, 0, 2048e9, 1e9, 90);
// @ts-expect-error balances are 16-bit increments
cs.computeProposerIndexElectra(seed, list, new Uint32Array(4), 2048e9, 1e9, 90);
// @ts-expect-error the task type cannot be constructed
new cs.AsyncInnerShuffle();
// @ts-expect-error the in-place forms take a Uint32Array only
cs.shuffleListInPlace(new Int32Array(4), seed, 90);
// @ts-expect-error there is no such export
cs.shuffle(list, seed, 90);

void [position, positions, proposer, committee, ptc, proposers, reordered, notYet, text];
