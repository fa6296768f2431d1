// What test/runtimes/exports.mjs needs of a runtime with Node.js's modules (Node.js, Bun, Deno): the
// module through both entries, Node's strict assert, the suites' helpers and the list of exports.
// CS_COMPAT_ENTRY picks the entries: unset, the main ones (index.js, index.mjs), whatever they
// load; `wasm`, the WebAssembly build's (wasm.js, wasm.mjs); `fallback`, the main ones, which must
// have fallen back to the WebAssembly build (cpu "wasm": the runner gives them a package folder
// with no native binary).
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const entry = process.env.CS_COMPAT_ENTRY ?? '';
const ENTRIES = {
  '': ['../../index.js', '../../index.mjs', 'the main entry'],
  wasm: ['../../wasm.js', '../../wasm.mjs', 'consensus-shuffle/wasm'],
  fallback: ['../../index.js', '../../index.mjs', 'the main entry falling back to wasm'],
};
if (!Object.hasOwn(ENTRIES, entry)) throw new Error(`CS_COMPAT_ENTRY=${entry}: the entries are ${Object.keys(ENTRIES).filter(Boolean).join(', ')}`);
const [cjsFile, esmFile, label] = ENTRIES[entry];

export { assert };
export const cjs = require(cjsFile);
export const esm = await import(esmFile);
export const helpers = require('../binding/helpers.js');
export const exportList = require('../exports.js');

function runtimeName() {
  if (globalThis.Deno) return `deno ${globalThis.Deno.version.deno}`;
  if (process.versions.bun) return `bun ${process.versions.bun}`;
  return `node ${process.versions.node}`;
}

export const host = {
  // The cpu the entries must report, where the run asks for one: a WebAssembly form.
  cpu: entry === '' ? undefined : /^wasm(_\w+)?$/,
  where: () => `${runtimeName()} (${process.platform}-${process.arch}, Node-API ${process.versions.napi ?? '?'}${entry ? `, ${label}` : ''})`,
  finish(line, status) {
    console.log(line);
    if (status) process.exit(status);
  },
};
