// wasm.d.ts and wasm.d.mts as `consensus-shuffle/wasm` is required and imported: the very types
// of the main entry, so a value of one is a value of the other.
import wasm = require('consensus-shuffle/wasm');
import cs = require('consensus-shuffle');

const seed = new Uint8Array(32);
const shuffled: Uint32Array = wasm.shuffleList(Uint32Array.of(0, 1, 2), seed, wasm.SHUFFLE_ROUNDS_MAINNET);
const same: typeof cs = wasm;
const calculator: cs.ComputeShuffledIndex = new wasm.ComputeShuffledIndex(seed, 3, 90);
const width: cs.ByteCount = wasm.ByteCount.One;
const cpu: string = wasm.cpu;
async function esm(): Promise<Uint32Array> {
  const m = await import('consensus-shuffle/wasm');
  const named: typeof cs.unshuffleList = m.unshuffleList;
  return m.default.shuffleList(named(shuffled, seed, 90), seed, 90);
}

// @ts-expect-error: the subpath's functions keep their argument types.
wasm.shuffleList([0, 1, 2], seed, 90);

void [shuffled, same, calculator, width, cpu, esm];
