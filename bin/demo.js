#!/usr/bin/env node
'use strict';
// Shuffles the indices of one epoch's validators and prints a short summary.
const { performance } = require('node:perf_hooks');

const usage = 'usage: demo [--count N] [--seed HEX64] [--rounds R] [--unshuffle]';

function fail(message) {
  console.error(`demo: ${message}\n${usage}`);
  process.exit(2);
}

function parse(argv) {
  const opts = { count: 1048576, seed: 'a1'.repeat(32), rounds: 90, unshuffle: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) fail(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--count') {
      const v = value();
      if (!/^\d+$/.test(v) || Number(v) > 2 ** 28) fail(`--count must be a whole number from 0 to ${2 ** 28}, got '${v}'`);
      opts.count = Number(v);
    } else if (arg === '--seed') {
      const v = value().replace(/^0x/i, '');
      if (!/^[0-9a-fA-F]{64}$/.test(v)) fail(`--seed must be 32 bytes written as 64 hex digits, got '${v}'`);
      opts.seed = v;
    } else if (arg === '--rounds') {
      const v = value();
      if (!/^\d+$/.test(v) || Number(v) > 255) fail(`--rounds must be a whole number from 0 to 255, got '${v}'`);
      opts.rounds = Number(v);
    } else if (arg === '--unshuffle') {
      opts.unshuffle = true;
    } else if (arg === '--help' || arg === '-h') {
      console.log(usage);
      process.exit(0);
    } else {
      fail(`unknown option '${arg}'`);
    }
  }
  return opts;
}

const opts = parse(process.argv.slice(2));
const { shuffleList, unshuffleList, cpu } = require('..');
const seed = Uint8Array.from(Buffer.from(opts.seed, 'hex'));
const indices = Uint32Array.from({ length: opts.count }, (_, i) => i);
const fn = opts.unshuffle ? unshuffleList : shuffleList;

const t0 = performance.now();
const out = fn(indices, seed, opts.rounds);
const ms = performance.now() - t0;

// FNV-1a over the result's bytes, so two runs can be compared at a glance.
let checksum = 0x811c9dc5;
const bytes = new Uint8Array(out.buffer, out.byteOffset, out.byteLength);
for (let i = 0; i < bytes.length; i++) checksum = Math.imul(checksum ^ bytes[i], 0x01000193) >>> 0;

console.log(`${opts.unshuffle ? 'unshuffleList' : 'shuffleList'} of ${opts.count} validator indices, ${opts.rounds} rounds`);
console.log(`seed:      0x${opts.seed.toLowerCase()}`);
console.log(`first:     ${Array.from(out.subarray(0, 8)).join(', ')}${out.length > 8 ? ', ...' : ''}`);
console.log(`checksum:  ${checksum.toString(16).padStart(8, '0')} (FNV-1a of the result's bytes)`);
console.log(`time:      ${ms.toFixed(2)} ms`);
console.log(`cpu:       ${cpu} (CONSENSUS_SHUFFLE_CPU forces another)`);
