'use strict';
// The few WASI calls the WebAssembly module imports, for any JavaScript runtime: the environment
// (only the variables given), and output streams the module never writes to. The C library links
// them for its start-up and its abort path; no file, clock or random source is used.
const ERRNO_SUCCESS = 0;
const ERRNO_BADF = 8;

class ProcExit extends Error {
  constructor(code) {
    super(`consensus-shuffle: the WebAssembly module exited with code ${code}`);
    this.code = 'GenericFailure';
  }
}

function createWasi(env) {
  const encoder = new TextEncoder();
  const entries = Object.entries(env).map(([k, v]) => encoder.encode(`${k}=${v}\0`));
  let memory = null;
  const view = () => new DataView(memory.buffer);
  const wasiImport = {
    environ_sizes_get(countPtr, sizePtr) {
      view().setUint32(countPtr, entries.length, true);
      view().setUint32(sizePtr, entries.reduce((n, e) => n + e.length, 0), true);
      return ERRNO_SUCCESS;
    },
    environ_get(environPtr, bufPtr) {
      const bytes = new Uint8Array(memory.buffer);
      let at = bufPtr;
      entries.forEach((e, i) => {
        view().setUint32(environPtr + 4 * i, at, true);
        bytes.set(e, at);
        at += e.length;
      });
      return ERRNO_SUCCESS;
    },
    fd_write() {
      return ERRNO_BADF;
    },
    fd_seek() {
      return ERRNO_BADF;
    },
    fd_close() {
      return ERRNO_BADF;
    },
    proc_exit(code) {
      throw new ProcExit(code);
    },
  };
  return {
    wasiImport,
    initialize(instance) {
      memory = instance.exports.memory;
      if (typeof instance.exports._initialize === 'function') instance.exports._initialize();
    },
  };
}

module.exports = { createWasi };
