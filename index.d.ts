/**
 * Native swap-or-not shuffle of the Ethereum consensus specs, and the selections built on it.
 *
 * Every failure is thrown as an `Error` whose `message` says what went wrong and whose `code`
 * names the status, for example `"GenericFailure"`, `"InvalidArg"` or `"NumberExpected"`.
 */

/** An `Error` thrown or rejected by this module. */
export interface ShuffleError extends Error {
  /** The status name, e.g. `"GenericFailure"` or `"InvalidArg"`. */
  code: string;
}

/** Shuffle rounds of the minimal preset: 10. */
export const SHUFFLE_ROUNDS_MINIMAL: number;
/** Shuffle rounds of mainnet: 90. */
export const SHUFFLE_ROUNDS_MAINNET: number;

/**
 * Shuffles a list of validator indices (rounds ascending) and returns a new array: the element at
 * position `i` moves to `compute_shuffled_index(i)`. The input is never modified.
 * @param activeIndices the list to shuffle
 * @param seed a 32-byte seed (checked only when at least two indices and one round are given)
 * @param rounds 0 to 255
 */
export function shuffleList(activeIndices: Uint32Array, seed: Uint8Array, rounds: number): Uint32Array;

/**
 * Unshuffles a list (rounds descending) and returns a new array whose element `i` is
 * `activeIndices[compute_shuffled_index(i)]`: the order the consensus specs' committees use.
 * @param activeIndices the list to unshuffle
 * @param seed a 32-byte seed
 * @param rounds 0 to 255
 */
export function unshuffleList(activeIndices: Uint32Array, seed: Uint8Array, rounds: number): Uint32Array;

/**
 * `shuffleList` on a thread of Node's pool: resolves to the same new array. The indices are copied
 * before the call returns, so the caller may change or transfer `activeIndices` at once.
 * Argument errors throw synchronously; the seed and rounds checks reject the promise with a
 * {@link ShuffleError}.
 * @param activeIndices the list to shuffle
 * @param seed a 32-byte seed
 * @param rounds 0 to 255
 */
export function asyncShuffleList(activeIndices: Uint32Array, seed: Uint8Array, rounds: number): Promise<Uint32Array>;

/**
 * `unshuffleList` on a thread of Node's pool: resolves to the same new array. The indices are
 * copied before the call returns, so the caller may change or transfer `activeIndices` at once.
 * Argument errors throw synchronously; the seed and rounds checks reject the promise with a
 * {@link ShuffleError}.
 * @param activeIndices the list to unshuffle
 * @param seed a 32-byte seed
 * @param rounds 0 to 255
 */
export function asyncUnshuffleList(activeIndices: Uint32Array, seed: Uint8Array, rounds: number): Promise<Uint32Array>;

/** Width of the random values that the general selection functions draw. */
export const ByteCount: {
  /** 8-bit random values (phase 0, Altair). */
  readonly One: 1;
  /** 16-bit random values (Electra). */
  readonly Two: 2;
};
/** `ByteCount.One` or `ByteCount.Two`. */
export type ByteCount = 1 | 2;

/**
 * The task type of the background shuffles. It has no members and cannot be constructed:
 * `new AsyncInnerShuffle()` throws "Class contains no `constructor`, can not new it!".
 */
export class AsyncInnerShuffle {
  private constructor();
}
