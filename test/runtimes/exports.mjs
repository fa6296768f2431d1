// Compatibility check for any JavaScript runtime that offers Node-API (Node.js, Bun, Deno) or runs
// the WebAssembly build (those and browsers): loads the module through both entries and runs a few
// known answers and error cases for every export it finds. An export without a check here fails
// the run, so a new export must bring its check along. What it needs of the runtime comes from
// ./host.mjs (the browser page, test/browser, bundles its own in its place). Prints one line;
// exits non-zero on any failure.
import { assert, esm, cjs, helpers, exportList, host } from './host.mjs';

const { computeShuffledIndex, iota } = helpers;

const ANY_CODE = Symbol('any code');
// throwsWith of the suite's helpers, where ANY_CODE asks only for some string code.
function throwsWith(fn, message, code) {
  if (code !== ANY_CODE) return helpers.throwsWith(fn, message, code);
  try {
    fn();
  } catch (err) {
    assert.ok(err instanceof Error, `expected an Error, got ${err}`);
    assert.equal(err.message, message);
    assert.equal(typeof err.code, 'string');
    return;
  }
  assert.fail('expected a throw');
}

const zeroSeed = new Uint8Array(32);
const seed = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 3);
const shuffled10 = [6, 4, 8, 5, 3, 1, 9, 2, 7, 0];
const unshuffled10 = [9, 5, 7, 4, 1, 3, 0, 8, 2, 6];
const unshuffled90 = [9, 7, 4, 1, 8, 0, 5, 6, 3, 2];

// Exports in the order the module sets them (test/exports.js); the classes may come in either order.
const { BEFORE_CLASSES: order, CLASSES: classes, AFTER_CLASSES: later } = exportList;

async function rejectsWith(promise, message, code) {
  assert.ok(promise instanceof Promise, 'expected a promise');
  await assert.rejects(promise, (err) => {
    assert.ok(err instanceof Error, `expected an Error, got ${err}`);
    assert.equal(err.message, message);
    assert.equal(err.code, code);
    return true;
  });
}

// A result posted with its buffer in the transfer list moves: the sender's array is detached and
// the receiver gets it whole. Results are ordinary ArrayBuffers, so every runtime does this.
async function assertTransfers(result, label) {
  const copy = [...result];
  const { port1, port2 } = new MessageChannel();
  const received = new Promise((resolve) => {
    port2.onmessage = (event) => resolve(event.data);
  });
  port1.postMessage(result, [result.buffer]);
  assert.equal(result.buffer.byteLength, 0, `${label}: the sender's buffer is detached`);
  const got = await received;
  port1.close();
  port2.close();
  assert.ok(got instanceof Uint32Array, `${label}: a Uint32Array arrives`);
  assert.deepEqual([...got], copy, `${label}: the data arrives whole`);
}

// The selection worked examples: zero seed, validators 0..3 with balances 0, 32, 16, 8 increments,
// a maximum of 32 increments (32 / 1), no shuffling.
const selection = {
  active: Uint32Array.of(0, 1, 2, 3),
  balances: Uint16Array.of(0, 32, 16, 8),
};

const checks = {
  SHUFFLE_ROUNDS_MINIMAL: (b) => assert.equal(b.SHUFFLE_ROUNDS_MINIMAL, 10),
  SHUFFLE_ROUNDS_MAINNET: (b) => assert.equal(b.SHUFFLE_ROUNDS_MAINNET, 90),
  ByteCount: (b) => assert.deepEqual(Object.entries(b.ByteCount), [['One', 1], ['Two', 2]]),

  shuffleList(b) {
    const input = iota(10);
    assert.deepEqual([...b.shuffleList(input, zeroSeed, 10)], shuffled10);
    assert.deepEqual([...input], [...iota(10)], 'the argument is left as it was');
    throwsWith(() => b.shuffleList(iota(3), new Uint8Array(31), 10), 'Shuffling seed must be 32 bytes long', 'GenericFailure');
    throwsWith(() => b.shuffleList(new Int32Array(3), zeroSeed, 10), 'Expected Uint32Array, got Int32Array', 'InvalidArg');
    return assertTransfers(b.shuffleList(iota(300), seed, 90), 'shuffleList');
  },
  unshuffleList(b) {
    assert.deepEqual([...b.unshuffleList(iota(10), zeroSeed, 10)], unshuffled10);
    assert.deepEqual([...b.unshuffleList(iota(10), zeroSeed, 90)], unshuffled90);
    // Past the first 256-position block, against the per-position reference.
    const n = 300;
    const out = b.unshuffleList(iota(n), seed, 10);
    for (let i = 0; i < n; i++) assert.equal(out[i], computeShuffledIndex(i, n, seed, 10), `position ${i}`);
    throwsWith(() => b.unshuffleList(iota(3), zeroSeed, 256), 'Rounds must be between 0 and 255', 'GenericFailure');
  },

  async asyncShuffleList(b) {
    const list = iota(100);
    assert.deepEqual(await b.asyncShuffleList(list, seed, 90), b.shuffleList(list, seed, 90));
    // Several in flight at once, each settling with its own result.
    const lists = Array.from({ length: 8 }, (_, k) => iota(50 + k));
    const results = await Promise.all(lists.map((l) => b.asyncShuffleList(l, seed, 10)));
    results.forEach((r, k) => assert.deepEqual(r, b.shuffleList(lists[k], seed, 10)));
    await rejectsWith(b.asyncShuffleList(iota(3), new Uint8Array(31), 10), 'Shuffling seed must be 32 bytes long', 'GenericFailure');
    throwsWith(() => b.asyncShuffleList([0, 1, 2], zeroSeed, 10), /./, 'InvalidArg');
    await assertTransfers(await b.asyncShuffleList(iota(300), seed, 90), 'asyncShuffleList');
  },
  async asyncUnshuffleList(b) {
    assert.deepEqual([...(await b.asyncUnshuffleList(iota(10), zeroSeed, 10))], unshuffled10);
    await rejectsWith(b.asyncUnshuffleList(iota(3), zeroSeed, 256), 'Rounds must be between 0 and 255', 'GenericFailure');
  },

  ComputeShuffledIndex(b) {
    for (const [rounds, expected] of [[10, unshuffled10], [90, unshuffled90]]) {
      const calc = new b.ComputeShuffledIndex(zeroSeed, 10, rounds);
      assert.deepEqual(expected.map((_, i) => calc.get(i)), expected, `${rounds} rounds`);
      const many = calc.getMany(Uint32Array.of(9, 0, 0, 5));
      assert.ok(many instanceof Uint32Array);
      assert.deepEqual([...many], [expected[9], expected[0], expected[0], expected[5]], `${rounds} rounds, getMany`);
      throwsWith(() => calc.getMany(Uint32Array.of(0, 10)), 'Index 10 is out of range: the index count is 10', 'InvalidArg');
    }
    throwsWith(() => new b.ComputeShuffledIndex(zeroSeed, 10, 256), 'Rounds must be between 0 and 255', 'GenericFailure');
    // Without `new` nothing is wrapped, whatever `this` is; a subclass constructs.
    const needsNew = "Class constructor ComputeShuffledIndex cannot be invoked without 'new'";
    for (const receiver of [undefined, {}, b]) {
      throwsWith(() => b.ComputeShuffledIndex.call(receiver, zeroSeed, 10, 10), needsNew, 'InvalidArg');
    }
    class Subclass extends b.ComputeShuffledIndex {}
    assert.equal(new Subclass(zeroSeed, 10, 10).get(0), unshuffled10[0]);
    // A foreign receiver: Node's own receiver check throws a TypeError before the method runs;
    // hosts without one reach the module's unwrap error (its code is the host's status).
    let thrown;
    try {
      b.ComputeShuffledIndex.prototype.get.call({}, 0);
    } catch (err) {
      thrown = err;
    }
    assert.ok(thrown instanceof Error, 'a foreign receiver throws');
    if (!(thrown instanceof TypeError)) {
      assert.equal(thrown.message, 'Failed to unwrap exclusive reference of `ComputeShuffledIndex` type from napi value');
      assert.equal(typeof thrown.code, 'string');
    }
  },
  AsyncInnerShuffle(b) {
    throwsWith(() => new b.AsyncInnerShuffle(), 'Class contains no `constructor`, can not new it!', undefined);
  },

  computeProposerIndexElectra(b) {
    assert.equal(b.computeProposerIndexElectra(zeroSeed, selection.active, selection.balances, 32, 1, 0), 1);
    throwsWith(() => b.computeProposerIndexElectra(zeroSeed, selection.active, selection.balances, 32, 1, -1), 'Rounds must be between 0 and 255', 'GenericFailure');
  },
  computeProposerIndex(b) {
    assert.equal(b.computeProposerIndex(zeroSeed, selection.active, selection.balances, 1, 32, 1, 0), 1);
  },
  computeSyncCommitteeIndicesElectra(b) {
    const out = b.computeSyncCommitteeIndicesElectra(zeroSeed, selection.active, selection.balances, 4, 32, 1, 0);
    assert.ok(out instanceof Uint32Array);
    assert.deepEqual([...out], [1, 2, 1, 2]);
    return assertTransfers(out, 'computeSyncCommitteeIndicesElectra');
  },
  computeBalanceWeightedSelection(b) {
    const { active, balances } = selection;
    // Shuffled, it is the Electra committee; in order, the list as it stands (here what 0 rounds give).
    assert.deepEqual([...b.computeBalanceWeightedSelection(zeroSeed, active, balances, 4, true, 32, 1, 0)], [1, 2, 1, 2]);
    assert.deepEqual([...b.computeBalanceWeightedSelection(zeroSeed, active, balances, 4, false, 32, 1, 90)], [1, 2, 1, 2]);
    const sixteens = new Uint16Array(10).fill(16);
    assert.deepEqual(
      [...b.computeBalanceWeightedSelection(seed, iota(10), sixteens, 6, true, 32, 1, 10)],
      [...b.computeSyncCommitteeIndicesElectra(seed, iota(10), sixteens, 6, 32, 1, 10)],
    );
    throwsWith(
      () => b.computeBalanceWeightedSelection(zeroSeed, active, balances, 4, 0, 32, 1, 0),
      'Failed to convert napi value Number into boolean',
      'BooleanExpected',
    );
    return assertTransfers(b.computeBalanceWeightedSelection(zeroSeed, active, balances, 4, false, 32, 1, 0),
      'computeBalanceWeightedSelection');
  },
  computeProposerIndicesElectra(b) {
    const seeds = new Uint8Array(64);
    const out = b.computeProposerIndicesElectra(seeds, selection.active, selection.balances, 32, 1, 0);
    assert.ok(out instanceof Uint32Array);
    assert.deepEqual([...out], [1, 1]);
    throwsWith(() => b.computeProposerIndicesElectra(new Uint8Array(33), selection.active, selection.balances, 32, 1, 0), 'Seeds must be a multiple of 32 bytes long, got 33', 'GenericFailure');
    return assertTransfers(out, 'computeProposerIndicesElectra');
  },
  computeProposerIndices(b) {
    assert.deepEqual([...b.computeProposerIndices(zeroSeed, selection.active, selection.balances, 1, 32, 1, 0)], [1]);
    assert.deepEqual([...b.computeProposerIndices(new Uint8Array(0), new Uint32Array(0), selection.balances, 1, 32, 1, 0)], []);
  },
  computeSyncCommitteeIndices(b) {
    const { active, balances } = selection;
    assert.deepEqual([...b.computeSyncCommitteeIndices(zeroSeed, active, balances, 1, 4, 32, 1, 0)], [1, 3, 1, 1]);
    // With the shuffle: positions 0, 1, 2, 3 map to 9, 5, 7, 4; every balance is 16 of 32.
    const sixteens = new Uint16Array(10).fill(16);
    assert.deepEqual([...b.computeSyncCommitteeIndices(zeroSeed, iota(10), sixteens, 1, 3, 32, 1, 10)], [9, 5, 4]);
    throwsWith(
      () => b.computeSyncCommitteeIndices(zeroSeed, active, balances, 512, 32, 1, 0),
      'value `512` does not match any variant of enum `ByteCount`',
      'InvalidArg',
    );
  },
  shuffleListInPlace(b) {
    const list = iota(10);
    assert.equal(b.shuffleListInPlace(list, zeroSeed, 10), list, 'the same array comes back');
    assert.deepEqual([...list], shuffled10);
    // A view is shuffled within its bounds; a refused call writes nothing.
    const backing = iota(14);
    const view = backing.subarray(2, 12);
    b.shuffleListInPlace(view, seed, 90);
    assert.deepEqual([...view], [...b.shuffleList(iota(10).map((i) => i + 2), seed, 90)]);
    assert.deepEqual([backing[0], backing[1], backing[12], backing[13]], [0, 1, 12, 13]);
    throwsWith(() => b.shuffleListInPlace(view, new Uint8Array(31), 10), 'Shuffling seed must be 32 bytes long', 'GenericFailure');
    throwsWith(() => b.shuffleListInPlace(new Int32Array(3), zeroSeed, 10), 'Expected Uint32Array, got Int32Array', 'InvalidArg');
    assert.deepEqual([...view], [...b.shuffleList(iota(10).map((i) => i + 2), seed, 90)]);
  },
  unshuffleListInPlace(b) {
    const list = iota(10);
    assert.equal(b.unshuffleListInPlace(list, zeroSeed, 90), list, 'the same array comes back');
    assert.deepEqual([...list], unshuffled90);
    const n = 300;
    const long = b.unshuffleListInPlace(iota(n), seed, 10);
    for (let i = 0; i < n; i++) assert.equal(long[i], computeShuffledIndex(i, n, seed, 10), `position ${i}`);
    throwsWith(() => b.unshuffleListInPlace(list, zeroSeed, 256), 'Rounds must be between 0 and 255', 'GenericFailure');
    assert.deepEqual([...list], unshuffled90);
  },
};

const failures = [];
const keys = Object.keys(cjs);
try {
  const present = (list) => list.filter((k) => keys.includes(k));
  const [head, middle, tail] = [present(order), present(classes), present(later)];
  assert.deepEqual(keys.slice(0, head.length), head, 'export order');
  assert.deepEqual(keys.slice(head.length, head.length + middle.length).sort(), [...middle].sort(), 'the classes follow');
  assert.deepEqual(keys.slice(head.length + middle.length), tail, 'later exports come after the classes');
  assert.equal(esm.default, cjs, 'the ESM default export is the CommonJS one');
  for (const key of keys) assert.equal(esm[key], cjs[key], `ESM export ${key}`);
} catch (err) {
  failures.push(`entries: ${err.message.split("\n")[0]}`);
}
for (const key of keys) {
  const check = checks[key];
  try {
    if (!check) throw new Error('no compatibility check for this export (add one to test/runtimes/exports.mjs)');
    await check(cjs);
  } catch (err) {
    failures.push(`${key}: ${err.message.split('\n')[0]}`);
  }
}

if (host.cpu !== undefined && !host.cpu.test(cjs.cpu)) failures.push(`cpu: ${cjs.cpu}, expected ${host.cpu}`);
const where = host.where();
if (failures.length) host.finish(`compat: ${where}: ${failures.length} failed: ${failures.join('; ')}`, 1);
else host.finish(`compat: ${where}: all ${keys.length} exports passed (${keys.join(', ')})`, 0);
