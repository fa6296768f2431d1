// Types of the ESM entry (index.mjs): the same exports as index.d.ts, named, and the whole module
// as the default export.
export * from './index.js';
import * as binding from './index.js';
export default binding;
