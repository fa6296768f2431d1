'use strict';
// Results no process here can hold are refused before any work: each call runs in a child held to
// an address space smaller than its result (RLIMIT_AS, one of the limits the module reads) and
// killed past 2 GiB of resident memory, so that a call that starts filling its result is stopped by
// the watchdog and not by the system's OOM killer. Outside CI a machine that cannot run a case
// skips it, naming what it lacks; under CI it fails.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const { builtModule } = require('../binding/helpers');
const { GiB, underCI, watched } = require('./memory');

const root = path.resolve(__dirname, '../..');
// The fault module takes CS_MEMORY_LIMIT for the memory the process may have: a container's
// cgroup limit, which no test can set, stood in for.
const faultsPath = path.join(root, 'build/test/consensus_shuffle_faults.node');
const faultsSkip = process.platform === 'linux' ? builtModule(faultsPath, ['src', 'test/fault-host']).skip : 'the fault module needs GNU ld (Linux)';
const rssLimit = 2 * GiB;

function unable(reason) {
  if (underCI()) throw new Error(`CI must run this test: ${reason}`);
  return reason;
}

// The case is skipped (or fails under CI) with `reason` when the machine lacks what it needs.
function lacks({ virtual = 0 } = {}) {
  if (process.platform !== 'linux') return 'needs Linux (/proc, ulimit -v) to hold and watch the child';
  // A sparse array the host makes is committed whole under the kernel's heuristic overcommit: the
  // machine must have that much memory, though the array never becomes resident.
  if (os.totalmem() < virtual) return `needs ${virtual / GiB} GiB of memory for a sparse input, the machine has ${(os.totalmem() / GiB).toFixed(1)}`;
  return false;
}

// Runs `body` in a child held to `addressSpace` bytes of address space (if given) and watched for
// its resident memory; the child prints one JSON line. `module` is what `b` is loaded from.
function held(body, { addressSpace, seconds = 120, module = root, env = {} }) {
  const script = `
    const b = require(${JSON.stringify(module)});
    const seed = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 3);
    const outcome = (f) => { try { const r = f(); return { returned: r?.length ?? r }; } catch (e) { return { message: e.message, code: e.code }; } };
    ${body}`;
  return watched(script, { rssLimit, seconds, addressSpace, env });
}

function answerOf(child) {
  assert.equal(child.killed, null, `${child.killed}: the call did work it should refuse\n${child.stderr}`);
  assert.equal(child.signal, null, `the child was killed by ${child.signal}\n${child.stderr}`);
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

const refused = (n) => ({ message: `Cannot allocate a result of ${n} indices`, code: 'GenericFailure' });

test('selections of 2^32 - 1 indices are refused in a process held to 4 GiB', { skip: lacks() && unable(lacks()) }, async () => {
  // -1 is read as 4294967295. In order and shuffled, as committees and as a general selection.
  const child = await held(`
    const four = Uint32Array.of(0, 1, 2, 3);
    const balances = new Uint16Array(4).fill(32);
    console.log(JSON.stringify([
      outcome(() => b.computeSyncCommitteeIndicesElectra(seed, four, balances, -1, 32, 1, 10)),
      outcome(() => b.computeSyncCommitteeIndices(seed, four, balances, b.ByteCount.One, 2 ** 32 - 1, 32, 1, 10)),
      outcome(() => b.computeBalanceWeightedSelection(seed, four, balances, -1, false, 32, 1, 10)),
      outcome(() => b.computeBalanceWeightedSelection(seed, four, balances, 2 ** 32 - 1, true, 32, 1, 10)),
      outcome(() => b.computeSyncCommitteeIndicesElectra(seed, four, balances, 4, 32, 1, 10)),
    ]));`, { addressSpace: 4 * GiB });
  const [...answers] = answerOf(child);
  assert.deepEqual(answers, [refused(4294967295), refused(4294967295), refused(4294967295), refused(4294967295), { returned: 4 }]);
  assert.ok(child.peak < GiB, `peak resident memory ${child.peak}`);
});

test('getMany of 2^32 - 1 indices is refused, and of 2^32 refused as a list of 2^32 is', { skip: lacks({ virtual: 16 * GiB }) && unable(lacks({ virtual: 16 * GiB })) }, async (t) => {
  // The sparse inputs take 16 GiB of address space; the 16 GiB result does not fit beside them.
  const child = await held(`
    const C = b.ComputeShuffledIndex;
    const out = {};
    let indices;
    try { indices = new Uint32Array(2 ** 32 - 1); } catch (e) { console.log(JSON.stringify({ skip: e.message })); process.exit(0); }
    out.almost = outcome(() => new C(seed, 2 ** 32 - 1, 90).getMany(indices));
    out.zeroRounds = outcome(() => new C(seed, 2 ** 32 - 1, 0).getMany(indices));
    indices = null;
    globalThis.gc?.();
    let whole;
    try { whole = new Uint32Array(2 ** 32); } catch (e) { out.whole = { skip: e.message }; }
    if (whole) {
      out.whole = outcome(() => new C(seed, 2 ** 32 - 1, 90).getMany(whole));
      out.wholeZeroRounds = outcome(() => new C(seed, 10, 0).getMany(whole));
    }
    console.log(JSON.stringify(out));`, { addressSpace: 24 * GiB });
  const answer = answerOf(child);
  if (answer.skip) return t.skip(unable(`the runtime cannot make the input: ${answer.skip}`));
  assert.deepEqual(answer.almost, refused(4294967295));
  assert.deepEqual(answer.zeroRounds, refused(4294967295));
  if (answer.whole.skip) {
    t.diagnostic(`no 2^32-entry array here: ${answer.whole.skip}`);
  } else {
    const list = { message: 'Indices must fit in a u32', code: 'GenericFailure' };
    assert.deepEqual(answer.whole, list);
    assert.deepEqual(answer.wholeZeroRounds, list);
  }
  assert.ok(child.peak < GiB, `peak resident memory ${child.peak}`);
});

test('the same calls are refused where a cgroup allows the process 8 GiB, with no address-space limit', { skip: (lacks({ virtual: 16 * GiB }) || faultsSkip) && unable(lacks({ virtual: 16 * GiB }) || faultsSkip) }, async (t) => {
  // Nothing else would refuse them: Linux grants the 16 GiB result, and filling it is what the
  // watchdog stops at 2 GiB.
  const child = await held(`
    const four = Uint32Array.of(0, 1, 2, 3);
    const balances = new Uint16Array(4).fill(32);
    const out = [
      outcome(() => b.computeSyncCommitteeIndicesElectra(seed, four, balances, -1, 32, 1, 10)),
      outcome(() => b.computeBalanceWeightedSelection(seed, four, balances, -1, false, 32, 1, 10)),
      outcome(() => b.computeBalanceWeightedSelection(seed, four, balances, 2 ** 32 - 1, true, 32, 1, 10)),
    ];
    let indices;
    try { indices = new Uint32Array(2 ** 32 - 1); } catch (e) { console.log(JSON.stringify({ skip: e.message })); process.exit(0); }
    out.push(outcome(() => new b.ComputeShuffledIndex(seed, 2 ** 32 - 1, 90).getMany(indices)));
    indices = null;
    // Within the limit, a result is made as before.
    out.push(outcome(() => b.computeSyncCommitteeIndicesElectra(seed, four, balances, 2 ** 20, 32, 1, 10)));
    console.log(JSON.stringify(out));`, { module: faultsPath, env: { CS_MEMORY_LIMIT: String(8 * GiB) } });
  const answer = answerOf(child);
  if (answer.skip) return t.skip(unable(`the runtime cannot make the input: ${answer.skip}`));
  assert.deepEqual(answer, [refused(4294967295), refused(4294967295), refused(4294967295), refused(4294967295), { returned: 2 ** 20 }]);
  assert.ok(child.peak < GiB, `peak resident memory ${child.peak}`);
});
