// Types of the WebAssembly build (wasm.js): the same declarations as the native module's.
export * from './index.js';
