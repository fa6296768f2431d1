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
 * position `i` moves to `compute_shuffled_index(i)`. The input is never modified. Like every result
 * array of this module, the new array sits on an ordinary ArrayBuffer that JavaScript owns: it can
 * be transferred to another thread and is freed by the garbage collector.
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
 * Argument errors throw synchronously; the length, seed and rounds checks reject the promise with
 * a {@link ShuffleError}, before anything is copied.
 * @param activeIndices the list to shuffle
 * @param seed a 32-byte seed
 * @param rounds 0 to 255
 */
export function asyncShuffleList(activeIndices: Uint32Array, seed: Uint8Array, rounds: number): Promise<Uint32Array>;

/**
 * `unshuffleList` on a thread of Node's pool: resolves to the same new array. The indices are
 * copied before the call returns, so the caller may change or transfer `activeIndices` at once.
 * Argument errors throw synchronously; the length, seed and rounds checks reject the promise with
 * a {@link ShuffleError}, before anything is copied.
 * @param activeIndices the list to unshuffle
 * @param seed a 32-byte seed
 * @param rounds 0 to 255
 */
export function asyncUnshuffleList(activeIndices: Uint32Array, seed: Uint8Array, rounds: number): Promise<Uint32Array>;

/*
 * The selections walk `activeIndices` in shuffled order (candidate i, a 64-bit counter as in the
 * consensus specs, is `activeIndices[compute_shuffled_index(i % n)]`, wrapping round the list) and
 * accept candidate `v` when
 * `M * effectiveBalanceIncrements[v] >= r * trunc(maxEffectiveBalance / effectiveBalanceIncrement)`,
 * with `r` a random value drawn from SHA-256 of the seed and the 8-byte block number i / 32 or
 * i / 16 (8-bit with `ByteCount.One`, M = 255; 16-bit with `ByteCount.Two` and the Electra forms,
 * M = 65535).
 *
 * They throw (`code` "GenericFailure"), in this order and before any work: for a seed that is not
 * 32 bytes long, `rounds` above 255, an empty `activeIndices` when an index is drawn, an
 * `effectiveBalanceIncrement` of 0, a quotient that does not fit in 64 bits or whose product with
 * M does not, and a committee too large to allocate; and, once it is reached, for a candidate whose
 * index has no entry in `effectiveBalanceIncrements`.
 */

/**
 * The proposer of a slot (Electra: 16-bit random values).
 * @param seed the slot's 32-byte proposer seed
 * @param activeIndices the active validator indices, unshuffled
 * @param effectiveBalanceIncrements every validator's effective balance in increments, by validator index
 * @param maxEffectiveBalance e.g. 2048e9 (Gwei) for Electra
 * @param effectiveBalanceIncrement e.g. 1e9 (Gwei)
 * @param rounds shuffle rounds, 0 to 255 (90 on mainnet, 10 on the minimal preset)
 * @returns the chosen validator index
 */
export function computeProposerIndexElectra(
  seed: Uint8Array,
  activeIndices: Uint32Array,
  effectiveBalanceIncrements: Uint16Array,
  maxEffectiveBalance: number,
  effectiveBalanceIncrement: number,
  rounds: number,
): number;

/**
 * The proposer of a slot, with the width of the random values chosen by the caller
 * (`ByteCount.One` before Electra). Arguments as for `computeProposerIndexElectra`.
 */
export function computeProposerIndex(
  seed: Uint8Array,
  activeIndices: Uint32Array,
  effectiveBalanceIncrements: Uint16Array,
  byteCount: ByteCount,
  maxEffectiveBalance: number,
  effectiveBalanceIncrement: number,
  rounds: number,
): number;

/**
 * A sync committee (Electra: 16-bit random values): `syncCommitteeSize` validator indices in the
 * order chosen, repeats allowed. Other arguments as for `computeProposerIndexElectra`.
 */
export function computeSyncCommitteeIndicesElectra(
  seed: Uint8Array,
  activeIndices: Uint32Array,
  effectiveBalanceIncrements: Uint16Array,
  syncCommitteeSize: number,
  maxEffectiveBalance: number,
  effectiveBalanceIncrement: number,
  rounds: number,
): Uint32Array;

/**
 * A sync committee, with the width of the random values chosen by the caller (`ByteCount.One`
 * for Altair). Arguments are positional: `byteCount` comes before `syncCommitteeSize`.
 */
export function computeSyncCommitteeIndices(
  seed: Uint8Array,
  activeIndices: Uint32Array,
  effectiveBalanceIncrements: Uint16Array,
  byteCount: ByteCount,
  syncCommitteeSize: number,
  maxEffectiveBalance: number,
  effectiveBalanceIncrement: number,
  rounds: number,
): Uint32Array;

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
 * `compute_shuffled_index` of the consensus specs for one seed, list length and number of rounds,
 * one position at a time. Every pivot and source digest it computes is kept for the life of the
 * object, so each is computed at most once however many positions are asked for; querying all
 * `indexCount` positions costs at most `rounds * (1 + ceil(indexCount / 256))` SHA-256 digests.
 * The caches live outside the JavaScript heap and are freed when the object is collected.
 *
 * `get(i)` equals element `i` of `unshuffleList` of `0 .. indexCount - 1` with the same seed and
 * rounds, and `shuffleList` moves the element at `i` to `get(i)`.
 */
export class ComputeShuffledIndex {
  /**
   * @param seed a 32-byte seed; its bytes are copied, so later changes to the array change nothing
   * @param indexCount the list length, 0 to 2^32 - 1
   * @param rounds the number of rounds, 0 to 255 as for the list shuffles
   * @throws {ShuffleError} "Shuffling seed must be 32 bytes long", then "Rounds must be between 0
   *   and 255" (`code` "GenericFailure"; −1 reads as 4294967295), and the argument readers' errors
   *   for arguments of the wrong kind
   */
  constructor(seed: Uint8Array, indexCount: number, rounds: number);

  /**
   * The position that `index` is shuffled to. With 0 rounds it is `index` itself, for any index.
   * @param index below `indexCount`
   * @throws {ShuffleError} "Index 12 is out of range: the index count is 10" (`code` "InvalidArg")
   *   for an index at or above `indexCount` when rounds is at least 1; the object stays usable
   */
  get(index: number): number;

  /**
   * `get` of every entry, in a new array of the same length (repeats and an empty array allowed);
   * the indices are walked through the rounds together. With 0 rounds, a copy.
   * @param indices each below `indexCount`
   * @throws {ShuffleError} "Indices must fit in a u32" (`code` "GenericFailure") for 2^32 entries
   *   or more, then "Index 12 is out of range: the index count is 10" (`code` "InvalidArg")
   *   for the first entry at or above `indexCount` when rounds is at least 1, before any work;
   *   "Cannot allocate a result of 4294967295 indices" (`code` "GenericFailure") for a result
   *   larger than the memory the process may have; "Expected Uint32Array, got 5" (the typed-array type code; `code` "InvalidArg") for another
   *   typed array, "Get TypedArray info failed" for a value that is none
   */
  getMany(indices: Uint32Array): Uint32Array;
}

/**
 * The task type of the background shuffles. It has no members and cannot be constructed:
 * `new AsyncInnerShuffle()` throws "Class contains no `constructor`, can not new it!".
 */
export class AsyncInnerShuffle {
  private constructor();
}

/**
 * `compute_balance_weighted_selection` of the consensus specs' next fork (Gloas), with balances
 * in increments: `size` validator indices drawn from `indices` by effective balance, repeats
 * allowed, with 16-bit random values (the Electra rule).
 *
 * With `shuffleIndices` true, candidate `i` is `indices[compute_shuffled_index(i % n)]` and the
 * result equals `computeSyncCommitteeIndicesElectra` with the same arguments (with `size` 1, it
 * holds `computeProposerIndexElectra`'s index): proposers and sync committees. With `false`,
 * candidate `i` is `indices[i % n]`, in order, with no shuffle: the payload timeliness committee,
 * drawn from the concatenation of a slot's beacon committees (see the README for taking that as one
 * `subarray` of the epoch's `unshuffleList` result).
 *
 * Refusals as for the selections above, in the same order and before any work; `shuffleIndices`
 * must be a boolean (anything else throws "Failed to convert napi value Number into boolean",
 * `code` "BooleanExpected"), and `rounds` is checked (0 to 255) even when it is not used.
 * @param seed the 32-byte seed
 * @param indices the candidates, validator indices
 * @param effectiveBalanceIncrements every validator's effective balance in increments, by validator index
 * @param size how many indices to draw (512 for a payload timeliness committee)
 * @param shuffleIndices whether the candidates are taken in shuffled order
 * @param maxEffectiveBalance e.g. 2048e9 (Gwei)
 * @param effectiveBalanceIncrement e.g. 1e9 (Gwei)
 * @param rounds shuffle rounds, 0 to 255 (90 on mainnet)
 */
export function computeBalanceWeightedSelection(
  seed: Uint8Array,
  indices: Uint32Array,
  effectiveBalanceIncrements: Uint16Array,
  size: number,
  shuffleIndices: boolean,
  maxEffectiveBalance: number,
  effectiveBalanceIncrement: number,
  rounds: number,
): Uint32Array;

/**
 * The proposers of many slots in one call (Electra: 16-bit random values): entry j is
 * `computeProposerIndexElectra` with seed j, bytes 32j to 32j + 31 of `seeds`. An empty `seeds`
 * gives an empty array, whatever `activeIndices` holds.
 * @param seeds the slots' seeds, 32 bytes each, one after another
 * @returns one proposer a seed, in the seeds' order
 */
export function computeProposerIndicesElectra(
  seeds: Uint8Array,
  activeIndices: Uint32Array,
  effectiveBalanceIncrements: Uint16Array,
  maxEffectiveBalance: number,
  effectiveBalanceIncrement: number,
  rounds: number,
): Uint32Array;

/**
 * The proposers of many slots, with the width of the random values chosen by the caller: entry j
 * is `computeProposerIndex` with seed j. Arguments as for `computeProposerIndicesElectra`.
 */
export function computeProposerIndices(
  seeds: Uint8Array,
  activeIndices: Uint32Array,
  effectiveBalanceIncrements: Uint16Array,
  byteCount: ByteCount,
  maxEffectiveBalance: number,
  effectiveBalanceIncrement: number,
  rounds: number,
): Uint32Array;

/**
 * `shuffleList` in place: permutes the caller's array itself (the element at position `i` moves
 * to `compute_shuffled_index(i)`) and returns that same array. It makes no new array, so it saves
 * the result's allocation and the first writes to its fresh memory; use it when the caller owns the
 * array and does not need the list in its old order again. The refusals, their messages and their
 * order are `shuffleList`'s, and every one comes before the first write: a refused call leaves the
 * array as it was. A view into a larger buffer is shuffled within its view only. An array on a
 * `SharedArrayBuffer` works too, but another thread that reads or writes it during the call sees
 * torn data, as with any in-place operation. There is no background form.
 * @param activeIndices the list to shuffle, overwritten
 * @param seed a 32-byte seed (checked only when at least two indices and one round are given)
 * @param rounds 0 to 255
 * @returns `activeIndices`
 */
export function shuffleListInPlace<T extends Uint32Array>(activeIndices: T, seed: Uint8Array, rounds: number): T;

/**
 * `unshuffleList` in place: afterwards element `i` of the caller's array is what was at
 * `compute_shuffled_index(i)`. Returns that same array; otherwise as `shuffleListInPlace`.
 * @param activeIndices the list to unshuffle, overwritten
 * @param seed a 32-byte seed
 * @param rounds 0 to 255
 * @returns `activeIndices`
 */
export function unshuffleListInPlace<T extends Uint32Array>(activeIndices: T, seed: Uint8Array, rounds: number): T;

/**
 * The CPU choice the module runs on, detected once when it loads: "portable", or the
 * instruction-set forms it takes joined by "+": "x86_shani" or "arm_sha2" (the SHA-2
 * instructions), then "avx2" or "avx512" (the vector forms), for example "x86_shani+avx512".
 * Read-only and not enumerable, so not among `Object.keys` of the module. The environment
 * variable `CONSENSUS_SHUFFLE_CPU`, read once at load, forces another choice; an unknown name, or
 * one this build or CPU cannot run, makes the load throw, e.g. "CONSENSUS_SHUFFLE_CPU=arm_sha2
 * cannot run on this build; it runs portable, x86_shani, avx2, ..." (`code` "GenericFailure").
 */
export const cpu: string;
