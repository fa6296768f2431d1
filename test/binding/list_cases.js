'use strict';
// The cases both list forms are checked against: shuffle.test.js runs them through shuffleList and
// unshuffleList, async.test.js through their background forms. Each form brings its own way of
// reporting (thrown, or a rejected promise) and the same messages and codes.
const { iota } = require('./helpers');

const seed = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 3);

// The seed length is checked before the rounds; both are checked after the arguments are read.
const checkCases = [
  { seedLength: 31, rounds: 10, message: 'Shuffling seed must be 32 bytes long' },
  { seedLength: 33, rounds: 10, message: 'Shuffling seed must be 32 bytes long' },
  { seedLength: 33, rounds: 300, message: 'Shuffling seed must be 32 bytes long' },
  { seedLength: 32, rounds: 256, message: 'Rounds must be between 0 and 255' },
  { seedLength: 32, rounds: -1, message: 'Rounds must be between 0 and 255' },
];

// Lists too short to shuffle and zero rounds give a copy of the list, however bad the seed or the
// rounds.
const noWorkCases = [
  { list: new Uint32Array(0), seedLength: 5, rounds: 1000 },
  { list: new Uint32Array(0), seedLength: 31, rounds: 10 },
  { list: Uint32Array.of(77), seedLength: 5, rounds: -1 },
  { list: Uint32Array.of(77), seedLength: 31, rounds: 10 },
  { list: iota(5), seedLength: 5, rounds: 0 },
  { list: iota(5), seedLength: 31, rounds: 0 },
];

// Arguments the readers refuse, in position order: thrown at the call by either form.
const list = iota(4);
const argumentCases = [
  { args: [], message: 'Failed to create reference from Buffer', code: 'InvalidArg' },
  { args: [[1, 2, 3], seed, 10], message: 'Get TypedArray info failed', code: 'InvalidArg' },
  { args: [new ArrayBuffer(8), seed, 10], message: 'Get TypedArray info failed', code: 'InvalidArg' },
  { args: [new DataView(new ArrayBuffer(8)), seed, 10], message: 'Get TypedArray info failed', code: 'InvalidArg' },
  { args: [new Uint8Array(4), seed, 10], message: 'Expected Uint32Array, got Uint8Array', code: 'InvalidArg' },
  { args: [new Int32Array(4), seed, 10], message: 'Expected Uint32Array, got Int32Array', code: 'InvalidArg' },
  { args: [new Uint8ClampedArray(4), seed, 10], message: 'Expected Uint32Array, got Uint8ClampedArray', code: 'InvalidArg' },
  { args: [new BigUint64Array(4), seed, 10], message: 'Expected Uint32Array, got BigUint64Array', code: 'InvalidArg' },
  { args: [list, new Uint8ClampedArray(32), 10], message: 'Expected Uint8Array, got Uint8ClampedArray', code: 'InvalidArg' },
  { args: [list, new Int8Array(32), 10], message: 'Expected Uint8Array, got Int8Array', code: 'InvalidArg' },
  { args: [list, new Float64Array(32), 10], message: 'Expected Uint8Array, got Float64Array', code: 'InvalidArg' },
  { args: [list, {}, 10], message: 'Get TypedArray info failed', code: 'InvalidArg' },
  { args: [list, seed], message: /^Failed to convert napi value Undefined into signed 32-bit/, code: 'NumberExpected' },
  { args: [list, seed, '10'], message: /^Failed to convert napi value String into signed 32-bit/, code: 'NumberExpected' },
  { args: [list, seed, 10n], message: /^Failed to convert napi value BigInt into signed 32-bit/, code: 'NumberExpected' },
  { args: [list, seed, null], message: /^Failed to convert napi value Null into signed 32-bit/, code: 'NumberExpected' },
  // The first failing argument wins.
  { args: [new Uint8Array(4), new Int8Array(3), 'x'], message: 'Expected Uint32Array, got Uint8Array', code: 'InvalidArg' },
  { args: [list, new Int8Array(3), 'x'], message: 'Expected Uint8Array, got Int8Array', code: 'InvalidArg' },
];

// Rounds read as the host converts a number to a signed 32-bit integer: truncated, wrapped modulo
// 2^32, NaN as 0.
const roundsCases = [
  { rounds: 10.9, readsAs: 10 },
  { rounds: 2 ** 32 + 10, readsAs: 10 },
  { rounds: NaN, readsAs: 0 },
];

module.exports = { seed, checkCases, noWorkCases, argumentCases, roundsCases };
