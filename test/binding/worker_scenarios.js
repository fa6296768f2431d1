'use strict';
// The child of workers.test.js: worker threads that call the module and end at a random moment.
//   node test/binding/worker_scenarios.js SCENARIO WORKERS ROUNDS SEED
// terminated: each worker repeats one kind of call (every kind has its workers) with background
//   shuffles queued, and is terminated at a random moment from its start (while it loads the
//   module, in a call, between calls).
// racing: as terminated, the lists and balances on SharedArrayBuffers that two writer threads
//   rewrite during the calls; a call returns a result of its size or throws, nothing else.
// transfer: every result, sync and background, is moved to the main thread (a transfer list)
//   while the worker runs and after it has been terminated; each one must equal the main thread's
//   own answer, then and again once every worker is gone.
// Prints one line of JSON: what was called, checked and refused.
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const root = path.resolve(__dirname, '../..');
const n = 20000;

// The inputs of worker `id`: deterministic, so that the main thread computes the same answers.
function inputs(id, shared) {
  const list = new Uint32Array(shared ? new SharedArrayBuffer(4 * n) : new ArrayBuffer(4 * n));
  for (let i = 0; i < n; i++) list[i] = (i * 7 + id) % n;
  const balances = new Uint16Array(shared ? new SharedArrayBuffer(2 * n) : new ArrayBuffer(2 * n));
  for (let i = 0; i < n; i++) balances[i] = 1 + ((i * 31 + id) % 2048);
  const seed = new Uint8Array(32).fill(id + 1);
  const seeds = Uint8Array.from({ length: 32 * 24 }, (_, i) => (i * 13 + id) & 0xff);
  const indices = Uint32Array.from({ length: 4000 }, (_, i) => (i * 4999 + id) % n);
  return { list, balances, seed, seeds, indices };
}

// Every kind of call, each giving a Uint32Array.
const kinds = {
  getMany: (b, x) => new b.ComputeShuffledIndex(x.seed, n, 90).getMany(x.indices),
  get: (b, x) => {
    const c = new b.ComputeShuffledIndex(x.seed, n, 90);
    return Uint32Array.from(x.indices.subarray(0, 200), (i) => c.get(i));
  },
  proposerIndicesElectra: (b, x) => b.computeProposerIndicesElectra(x.seeds, x.list, x.balances, 2048, 1, 90),
  proposerIndices: (b, x) => b.computeProposerIndices(x.seeds, x.list, x.balances, 1, 2048, 1, 90),
  proposerIndex: (b, x) => Uint32Array.of(b.computeProposerIndexElectra(x.seed, x.list, x.balances, 2048, 1, 90)),
  syncCommitteeElectra: (b, x) => b.computeSyncCommitteeIndicesElectra(x.seed, x.list, x.balances, 512, 2048, 1, 90),
  syncCommittee: (b, x) => b.computeSyncCommitteeIndices(x.seed, x.list, x.balances, 1, 512, 2048, 1, 90),
  selection: (b, x) => b.computeBalanceWeightedSelection(x.seed, x.list, x.balances, 256, true, 2048, 1, 90),
  shuffleList: (b, x) => b.shuffleList(x.list, x.seed, 90),
  unshuffleList: (b, x) => b.unshuffleList(x.list, x.seed, 90),
};
const background = {
  asyncShuffleList: (b, x) => b.asyncShuffleList(x.list, x.seed, 90),
  asyncUnshuffleList: (b, x) => b.asyncUnshuffleList(x.list, x.seed, 90),
};

if (!isMainThread && workerData.writer) {
  // A writer: rewrites random entries of every shared input it is given, without pause.
  const arrays = [];
  parentPort.on('message', ({ list, balances }) => arrays.push(new Uint32Array(list), new Uint16Array(balances)));
  let x = workerData.seed >>> 0;
  const next = () => (x = (Math.imul(x, 1664525) + 1013904223) >>> 0);
  const write = () => {
    for (let k = 0; k < 20000 && arrays.length; k++) {
      const a = arrays[next() % arrays.length];
      a[next() % a.length] = next();
    }
    setImmediate(write);
  };
  write();
} else if (!isMainThread) {
  const { id, kind, scenario } = workerData;
  const b = require(root);
  const x = inputs(id, scenario === 'racing');
  if (scenario === 'racing') parentPort.postMessage({ shared: { list: x.list.buffer, balances: x.balances.buffer } });
  // At most a few results on their way at a time: the main thread answers each one it has checked.
  let unanswered = 0;
  parentPort.on('message', (m) => {
    if (m === 'checked') unanswered--;
  });
  const send = (name, result) => {
    if (scenario !== 'transfer' || unanswered >= 4) return;
    unanswered++;
    parentPort.postMessage({ name, result }, [result.buffer]);
  };
  const refused = (e) => {
    // Racing writers put validators beyond the balances: the call is refused, which is its answer.
    if (scenario !== 'racing' || !(e instanceof Error)) throw e;
    parentPort.postMessage({ refused: e.message });
  };
  // A few background shuffles in flight at all times (the pool's threads are shared by every worker).
  let inFlight = 0;
  const step = () => {
    for (const name of Object.keys(background)) {
      if (inFlight >= 4) break;
      inFlight++;
      background[name](b, x).then((r) => send(name, r), refused).finally(() => inFlight--);
    }
    try {
      const r = kinds[kind](b, x);
      if (!(r instanceof Uint32Array)) throw new Error(`${kind} gave ${r}`);
      parentPort.postMessage({ called: kind });
      send(kind, r);
    } catch (e) {
      refused(e);
    }
    setImmediate(step);
  };
  step();
} else {
  const [scenario, workers, rounds, seedArg] = process.argv.slice(2);
  const b = require(root);
  let r = Number(seedArg) >>> 0;
  const random = () => ((r = (Math.imul(r, 1664525) + 1013904223) >>> 0) / 2 ** 32);
  const summary = { scenario, called: {}, checked: 0, refused: 0, terminated: 0 };
  const kept = [];
  const answers = new Map();
  const answer = (id, name) => {
    const key = `${id} ${name}`;
    if (!answers.has(key)) {
      const x = inputs(id, false);
      answers.set(key, name in kinds ? kinds[name](b, x) : name === 'asyncShuffleList' ? b.shuffleList(x.list, x.seed, 90) : b.unshuffleList(x.list, x.seed, 90));
    }
    return answers.get(key);
  };
  const check = (id, name, result) => {
    const want = answer(id, name);
    if (!(result instanceof Uint32Array) || result.length !== want.length || !result.every((v, i) => v === want[i])) {
      throw new Error(`worker ${id}: ${name} arrived wrong`);
    }
    summary.checked++;
  };
  const writers = scenario === 'racing' ? [1, 2].map((seed) => new Worker(__filename, { workerData: { writer: true, seed } })) : [];
  const names = Object.keys(kinds);
  const round = async (k) => {
    await Promise.all(Array.from({ length: Number(workers) }, (_, w) => new Promise((resolve, reject) => {
      const id = (k * Number(workers) + w) % 64;
      const kind = names[w % names.length];
      const worker = new Worker(__filename, { workerData: { id, kind, scenario } });
      let perWorker = 0;
      worker.on('message', (m) => {
        try {
          if (m.shared) for (const writer of writers) writer.postMessage(m.shared);
          if (m.called) summary.called[m.called] = (summary.called[m.called] || 0) + 1;
          if (m.refused) summary.refused++;
          if (m.result) {
            check(id, m.name, m.result);
            if (++perWorker <= 6) kept.push({ id, name: m.name, result: m.result });
            worker.postMessage('checked');
          }
        } catch (e) {
          reject(e);
        }
      });
      worker.on('error', reject);
      setTimeout(() => worker.terminate().then(() => {
        summary.terminated++;
        resolve();
      }, reject), 50 + random() * 700);
    })));
  };
  (async () => {
    for (let k = 0; k < Number(rounds); k++) await round(k);
    await Promise.all(writers.map((w) => w.terminate()));
    // What the workers moved out is intact now that they are all gone.
    for (const { id, name, result } of kept) check(id, name, result);
    // And the module still answers on this thread.
    const x = inputs(3, false);
    if (b.shuffleList(x.list, x.seed, 90).join() !== kinds.shuffleList(b, x).join()) throw new Error('the main thread lost its answer');
    console.log(JSON.stringify(summary));
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
