// The browser page's script, bundled with esbuild for the browser by scripts/lib/browser.js: the
// compatibility check of every export (test/runtimes/exports.mjs, through ./host.mjs), then the
// two entries' identity, then unshuffleList of 2^20 indices at 90 rounds against the native
// module's result, which the runner computed and serves as large.bin. The outcome goes to
// `window.pageResult`, for the runner to read.
import '../runtimes/exports.mjs';
import * as main from 'consensus-shuffle';
import * as subpath from 'consensus-shuffle/wasm';
import { sha256 } from './sha256.mjs';

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

async function large() {
  const response = await fetch('./large.bin');
  if (!response.ok) throw new Error(`large.bin: HTTP ${response.status}`);
  const expected = new Uint32Array(await response.arrayBuffer());
  const seed = Uint8Array.from({ length: 32 }, (_, i) => (i * 29 + 7) & 0xff);
  const input = Uint32Array.from({ length: 1 << 20 }, (_, i) => i);
  const start = performance.now();
  const got = main.unshuffleList(input, seed, 90);
  const ms = performance.now() - start;
  if (got.length !== expected.length) throw new Error(`unshuffleList gave ${got.length} indices, the native module ${expected.length}`);
  const at = got.findIndex((v, i) => v !== expected[i]);
  if (at !== -1) throw new Error(`unshuffleList of 2^20 differs from the native result at ${at}: ${got[at]}, not ${expected[at]}`);
  return `unshuffleList of 2^20 at 90 rounds equals the native result (${ms.toFixed(0)} ms)`;
}

async function run() {
  const failures = [];
  const { compatResult } = globalThis;
  if (!compatResult) failures.push('the compatibility check gave no result');
  else if (compatResult.status) failures.push(compatResult.line);
  // Both entries are the one module; the page's SHA-256 (the reference's) is the standard one.
  if (subpath.default !== main.default) failures.push('consensus-shuffle and consensus-shuffle/wasm load different modules');
  if (hex(sha256(new TextEncoder().encode('abc'))) !== 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad') failures.push("the page's SHA-256 is wrong");
  // Nothing the bundle loads set up Node.js's globals to get by.
  for (const name of ['process', 'require', 'Buffer']) {
    if (name in globalThis) failures.push(`the page has a global ${name}`);
  }
  let largeLine = '';
  try {
    largeLine = await large();
  } catch (err) {
    failures.push(err.message);
  }
  return { ok: failures.length === 0, compat: compatResult?.line ?? '', large: largeLine, cpu: main.cpu, failures };
}

globalThis.pageResult = run().catch((err) => ({ ok: false, failures: [`${err.name}: ${err.message}`] }));
