// Types of the WebAssembly build's ESM entry (wasm.mjs): the same exports as index.d.mts, named, and
// the whole module as the default export.
export * from './index.js';
import * as binding from './index.js';
export default binding;
