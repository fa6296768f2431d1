'use strict';
// The module's exports as the surface fuzz and the soak see them: one entry per export name, with
// a generator of proper arguments (each call is kept short: list lengths, rounds and counts are
// bounded) and a check of the result. A late export needs only an entry here.
const assert = require('node:assert/strict');
const { elements, bytesOf } = require('./values');
const binding = require('../..');
const { computeShuffledIndex } = require('../binding/helpers');

const statusNames = new Set([
  'Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected', 'NumberExpected',
  'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException', 'Cancelled', 'EscapeCalledTwice',
  'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull', 'Closing', 'BigintExpected', 'DateExpected',
  'ArrayBufferExpected', 'DetachableArraybufferExpected', 'WouldDeadlock', 'NoExternalBuffersAllowed', 'Unknown',
]);
const noConstructorMessage = 'Class contains no `constructor`, can not new it!';

// How the native readers see a value: the typed-array kind, or the number conversions.
const isKind = (v, Kind) => ArrayBuffer.isView(v) && v instanceof Kind;
const u32 = (v) => (typeof v === 'number' ? v >>> 0 : undefined);
const i32 = (v) => (typeof v === 'number' ? v | 0 : undefined);
function i64(v) {
  if (typeof v !== 'number') return undefined;
  if (!Number.isFinite(v)) return 0n;
  const t = BigInt(Math.trunc(v));
  const max = 2n ** 63n - 1n;
  return t > max ? max : t < -max - 1n ? -max - 1n : t;
}
// Element counts as the host reads them. A detached array's `length` is 0, but optimized code has
// been seen to give the old length, so the count is taken from the bytes the array covers now.
const lengthOf = (view) => bytesOf(view).length / view.BYTES_PER_ELEMENT;
const readableByteCount = (v) => i32(v) === 1 || i32(v) === 2;

// Argument generators shared by the entries.

function seedArg(g) {
  return g.weighted([
    [12, () => g.typedArray(Uint8Array, 32, 255)],
    [1, () => g.typedArray(Uint8Array, g.length(64), 255)],
  ]);
}

function listLength(g, max) {
  return g.weighted([[4, () => g.length(40)], [1, () => g.int(0, max)]]);
}

function listRounds(g) {
  return g.weighted([[6, () => g.int(0, 12)], [2, () => g.pick([10, 90, 255])], [2, () => g.number()]]);
}

// Rounds for the calculator and the selections, read as unsigned 32-bit values: above 255 they
// are refused, so a few of those come too.
function calculatorRounds(g) {
  return g.weighted([[6, () => g.int(0, 12)], [2, () => g.pick([10, 90, 255, 256, 257])], [1, () => g.int(0, 300)], [1, () => g.number()]]);
}

function selectionArgs(g, { byteCount, count, traversal }) {
  const balanceCount = g.weighted([[1, () => 0], [6, () => g.int(1, 64)], [1, () => g.int(64, 600)]]);
  const balances = g.typedArray(Uint16Array, balanceCount, g.pick([0, 1, 32, 64, 65535]));
  const activeCount = g.weighted([[1, () => 0], [14, () => g.int(1, 8)], [5, () => g.int(1, 300)]]);
  // Mostly validators that have a balance; now and then any index at all.
  const max = balanceCount > 0 && g.bool(0.93) ? balanceCount - 1 : 2 ** 32 - 1;
  const active = g.typedArray(Uint32Array, activeCount, max);
  const maxEffective = g.weighted([
    [4, () => g.pick([32, 64, 2048, 32e9, 2048e9])],
    [2, () => g.pick([0, -1, 1, -32, 2 ** 53, 2 ** 63, -(2 ** 63), 2 ** 62])],
    [1, () => g.number()],
  ]);
  const increment = g.weighted([
    [4, () => g.pick([1, 1e9, 2, 32])],
    [1, () => g.pick([0, -1, 2 ** 53, -(2 ** 63), 0.5, 3e9])],
    [1, () => g.number()],
  ]);
  const args = [seedArg(g), active, balances];
  if (byteCount) args.push(g.weighted([[8, () => g.pick([1, 2])], [1, () => g.number()]]));
  if (count) args.push(g.weighted([[2, () => g.int(0, 4)], [4, () => g.int(0, 64)], [1, () => g.pick([512, 0, 1])], [1, () => g.number()]]));
  if (traversal) args.push(g.bool());
  args.push(maxEffective, increment, calculatorRounds(g));
  return args;
}

// Expected work of a selection call whose arguments all read: the candidates examined, from the
// acceptance test (a candidate of balance b passes when M * b >= r * q for r uniform in 0..M), and
// the calculator's rounds (none in order).
function selectionCost(args, { byteCount, count, traversal }) {
  let k = 0;
  const [seed, active, balances] = args;
  if (!isKind(seed, Uint8Array) || !isKind(active, Uint32Array) || !isKind(balances, Uint16Array)) return 0;
  k = 3;
  let M = 65535n;
  if (byteCount) {
    if (!readableByteCount(args[k])) return 0;
    M = i32(args[k]) === 1 ? 255n : 65535n;
    k++;
  }
  let n = 1;
  if (count) {
    if (u32(args[k]) === undefined) return 0;
    n = u32(args[k]);
    k++;
  }
  let shuffled = true;
  if (traversal) {
    if (typeof args[k] !== 'boolean') return 0;
    shuffled = args[k];
    k++;
  }
  const [maxEffective, increment, rounds] = args.slice(k, k + 3).map((v, j) => (j < 2 ? i64(v) : u32(v)));
  if (maxEffective === undefined || increment === undefined || rounds === undefined) return 0;
  if (n === 0) return 0;
  // Precondition failures: cheap if refused, and a finding either way.
  if (lengthOf(seed) !== 32 || rounds > 255 || lengthOf(active) === 0 || increment === 0n) return 1;
  const q = maxEffective / increment;
  const qLimit = (2n ** 63n - 1n) / M;
  if (q > qLimit || q < -qLimit) return 1;
  let sum = 0;
  const list = elements(active);
  const balance = elements(balances);
  // The result is allocated at its full size first: a huge count costs even when the call fails.
  const allocation = n / 256;
  // A validator without a balance ends the call when it is reached, within a pass or so.
  const passes = shuffled ? rounds : 0;
  if (list.some((v) => v >= balance.length)) return allocation + list.length * (passes + 2);
  for (const v of list) {
    const b = BigInt(balance[v]);
    sum += q <= 0n ? 1 : Math.min(1, Number((M * b) / q + 1n) / Number(M + 1n));
  }
  const examined = n / (sum / list.length);
  // Each position queried costs a pass over the rounds, and the first query a pivot per round.
  return allocation + examined + passes * (1 + Math.min(examined, list.length));
}

// Snapshot of every typed array among the arguments, to show that none was written.
function snapshot(args) {
  return args.map((a) => (ArrayBuffer.isView(a) ? bytesOf(a) : null));
}
// `writes`: arguments the call may have changed, skipped.
function unchanged(args, before, writes = []) {
  args.forEach((a, i) => {
    if (before[i] === null || writes.includes(i)) return;
    const now = bytesOf(a);
    assert.ok(now.equals(before[i]), `argument ${i + 1} was modified`);
  });
}

function sameMultiset(a, b) {
  const x = Uint32Array.from(elements(a)).sort();
  const y = Uint32Array.from(elements(b)).sort();
  assert.equal(x.length, y.length, 'result length');
  assert.ok(Buffer.from(x.buffer).equals(Buffer.from(y.buffer)), 'result is not a permutation of the input');
}

function listShuffleEntry(isAsync) {
  return {
    args: (g) => [g.typedArray(Uint32Array, listLength(g, 600), g.bool() ? 2 ** 32 - 1 : 600), seedArg(g), listRounds(g)],
    async: isAsync,
    // Outcome the checks of the list shuffle predict, once all three arguments read.
    expect(args) {
      const [list, seed, rounds] = args;
      if (!isKind(list, Uint32Array) || !isKind(seed, Uint8Array) || i32(rounds) === undefined) return 'throws';
      const r = i32(rounds) >>> 0;
      if (r === 0 || lengthOf(list) < 2) return 'returns';
      if (lengthOf(seed) !== 32) return 'Shuffling seed must be 32 bytes long';
      return r > 255 ? 'Rounds must be between 0 and 255' : 'returns';
    },
    check(result, args) {
      assert.ok(result instanceof Uint32Array, 'result is a Uint32Array');
      assert.notEqual(result.buffer, args[0].buffer);
      sameMultiset(result, args[0]);
    },
  };
}

// The in-place forms: the list shuffles' arguments and checks, but the list itself is written (on a
// call that returns, never on one that throws) and comes back as the result. `writes` names the
// arguments a returning call may change; the check judges the result against the list as it was.
function inPlaceShuffleEntry(forwards) {
  const { args, expect } = listShuffleEntry(false);
  return {
    args,
    expect,
    writes: [0],
    check(result, args, before) {
      assert.equal(result, args[0], 'the same array comes back');
      const list = new Uint32Array(Uint8Array.from(before[0]).buffer);
      const rounds = i32(args[2]) >>> 0;
      const want = (forwards ? binding.shuffleList : binding.unshuffleList)(list, args[1], rounds);
      assert.ok(Buffer.from(want.buffer).equals(bytesOf(result)), 'the list is not shuffled as the list shuffle shuffles it');
    },
  };
}

// A proposer's candidates are walked with no cache, sixteen lanes a pass, a pass over the rounds
// each, until as many as the list holds are walked; a slot that gets that far is handed over to
// the cached sampler. At most twice the sampler's cost, then, and at least the lanes' pass.
function walkCost(args, shape) {
  const rounds = u32(args[shape.byteCount ? 6 : 5]) ?? 0;
  return 2 * selectionCost(args, shape) + 16 * Math.min(rounds, 255);
}

function proposerEntry(byteCount) {
  const shape = { byteCount, count: false };
  return {
    args: (g) => selectionArgs(g, shape),
    cost: (args) => walkCost(args, shape),
    check(result, args) {
      assert.equal(typeof result, 'number');
      assert.ok(Number.isInteger(result) && result >= 0 && result < 2 ** 32, `proposer ${result}`);
      assert.ok(elements(args[1]).includes(result), 'the proposer is one of the active indices');
    },
  };
}

// Seeds of the many-slot proposers: mostly whole seeds, now and then a length that is not.
function seedsArg(g) {
  return g.weighted([
    [10, () => g.typedArray(Uint8Array, 32 * g.int(0, 8), 255)],
    [1, () => g.typedArray(Uint8Array, g.length(300), 255)],
  ]);
}

function proposersEntry(byteCount) {
  const shape = { byteCount, count: false };
  return {
    args(g) {
      const args = selectionArgs(g, shape);
      args[0] = seedsArg(g);
      return args;
    },
    cost(args) {
      const seeds = args[0];
      if (!isKind(seeds, Uint8Array)) return 0;
      if (lengthOf(seeds) % 32 !== 0) return 1;
      const slots = lengthOf(seeds) / 32;
      if (slots === 0) return 1;
      return slots * walkCost([new Uint8Array(32), ...args.slice(1)], shape);
    },
    check(result, args) {
      assert.ok(result instanceof Uint32Array, 'result is a Uint32Array');
      assert.equal(result.length, lengthOf(args[0]) / 32, 'one proposer a seed');
      const active = new Set(elements(args[1]));
      for (const v of result) assert.ok(active.has(v), `proposer ${v} is not an active index`);
    },
  };
}

function syncCommitteeEntry(byteCount, traversal = false) {
  const shape = { byteCount, count: true, traversal };
  return {
    args: (g) => selectionArgs(g, shape),
    cost: (args) => selectionCost(args, shape),
    check(result, args) {
      assert.ok(result instanceof Uint32Array, 'result is a Uint32Array');
      assert.equal(result.length, u32(args[byteCount ? 4 : 3]), 'committee size');
      // With shuffleIndices true it is the Electra committee.
      if (traversal && args[4] === true) {
        const electra = binding.computeSyncCommitteeIndicesElectra(...args.slice(0, 4), ...args.slice(5));
        assert.deepEqual(result, electra, 'shuffled, the Electra committee');
      }
      const active = new Set(elements(args[1]));
      for (const v of result) assert.ok(active.has(v), `member ${v} is not an active index`);
    },
  };
}

// The class with the shuffled-index calculator: its instances are kept in a pool and queried.
const calculatorClass = {
  construct: (g) => [seedArg(g), g.weighted([[6, () => g.int(0, 600)], [2, () => g.pick([0, 1, 2, 255, 256, 257, 2 ** 31 + 5, 2 ** 32 - 1])], [1, () => g.number()]]), calculatorRounds(g)],
  methods: {
    get: {
      args(g, state) {
        const n = state ? state.count : 0;
        return [g.weighted([[8, () => (n > 0 ? g.int(0, Math.min(n - 1, 2 ** 32 - 1)) : 0)], [1, () => g.pick([n, n + 1, 2 ** 32 - 1, n - 1])], [1, () => g.number()]])];
      },
      check(result, args, state) {
        assert.equal(typeof result, 'number');
        assert.ok(Number.isInteger(result) && result >= 0 && result < 2 ** 32, `get gave ${result}`);
        if (!state || u32(args[0]) === undefined) return;
        const i = u32(args[0]);
        if (state.rounds === 0) assert.equal(result, i, 'zero rounds return the index');
        else if (i < state.count) assert.ok(result < state.count, `get(${i}) = ${result} is not below ${state.count}`);
      },
    },
    getMany: {
      args(g, state) {
        const n = state ? state.count : 0;
        const length = g.weighted([[6, () => g.length(16)], [1, () => g.int(0, 64)]]);
        // Mostly indices below the count; now and then any at all, so that one may be refused.
        const max = n > 0 && g.bool(0.9) ? n - 1 : 2 ** 32 - 1;
        return [g.weighted([[9, () => g.typedArray(Uint32Array, length, max)], [1, () => g.any()]])];
      },
      check(result, args, state) {
        assert.ok(result instanceof Uint32Array, 'result is a Uint32Array');
        if (!state) return;
        const indices = elements(args[0]);
        assert.equal(result.length, indices.length, 'one entry per index');
        for (let i = 0; i < indices.length; i++) {
          if (state.rounds === 0) assert.equal(result[i], indices[i], 'zero rounds return a copy');
          else assert.ok(indices[i] < state.count && result[i] < state.count, `getMany gave ${result[i]} for ${indices[i]}`);
        }
        if (indices.length > 0 && state.rounds > 0 && state.rounds <= 12) {
          const expect = computeShuffledIndex(indices[0], state.count, state.seed, state.rounds);
          assert.equal(result[0], expect, `getMany gave ${result[0]} for ${indices[0]}, the reference ${expect}`);
        }
      },
    },
  },
  // What a constructed instance was built from, as the constructor read it.
  state(args) {
    const [seed, count, rounds] = args;
    if (!isKind(seed, Uint8Array) || u32(count) === undefined || u32(rounds) === undefined) return null;
    return { seed: elements(seed), count: u32(count), rounds: u32(rounds) };
  },
  // A query costs one pass over the rounds; the first one also fills a cache entry per round.
  cost: (state) => (state ? state.rounds : 0),
};

const surface = {
  shuffleList: listShuffleEntry(false),
  unshuffleList: listShuffleEntry(false),
  asyncShuffleList: listShuffleEntry(true),
  asyncUnshuffleList: listShuffleEntry(true),
  computeProposerIndexElectra: proposerEntry(false),
  computeProposerIndex: proposerEntry(true),
  computeSyncCommitteeIndicesElectra: syncCommitteeEntry(false),
  computeSyncCommitteeIndices: syncCommitteeEntry(true),
  computeBalanceWeightedSelection: syncCommitteeEntry(false, true),
  computeProposerIndicesElectra: proposersEntry(false),
  computeProposerIndices: proposersEntry(true),
  shuffleListInPlace: inPlaceShuffleEntry(true),
  unshuffleListInPlace: inPlaceShuffleEntry(false),
  ComputeShuffledIndex: calculatorClass,
  AsyncInnerShuffle: { noConstructor: true },
};


module.exports = { surface, statusNames, noConstructorMessage, snapshot, unchanged, u32, i32, i64, isKind };
