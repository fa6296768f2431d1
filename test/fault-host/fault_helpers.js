'use strict';
// Shared setup of the fault-host suites: host failure paths, run in real Node against the
// fault-injecting copy of the module (build/test/consensus_shuffle_faults.node, built with
// `node scripts/build.js --tests`): the same binding objects, linked so that any chosen Node-API
// call can be made to fail. Each suite file loads the module through here, so that a missing or
// stale build skips (or under CI fails) it before any test runs.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { spawnSync } = require('node:child_process');
const { builtModule } = require('../binding/helpers');

const root = path.resolve(__dirname, '../..');
// CS_BUILD_DIR names another build folder (the emulated arm64 run); CS_FAULTS_MODULE another build
// of the fault module alone, e.g. one with the sanitizers.
const buildDir = path.resolve(root, process.env.CS_BUILD_DIR || 'build');
const faultsPath = path.resolve(root, process.env.CS_FAULTS_MODULE || path.join(buildDir, 'test/consensus_shuffle_faults.node'));
const productionPath = path.join(buildDir, 'Release/consensus_shuffle.node');
// A build of the fault module named by CS_FAULTS_MODULE is taken as it is.
const skip = process.env.CS_FAULTS_MODULE
  ? !fs.existsSync(faultsPath) && `${faultsPath} does not exist`
  : process.platform === 'linux'
    ? builtModule(faultsPath, ['src', 'test/fault-host']).skip
    : 'the fault-injecting module needs GNU ld (Linux)';

const binding = skip ? null : require(faultsPath);
const F = skip ? null : binding.__faults;
const production = skip ? null : require(productionPath);

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const statusNames = [
  'Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException',
  'Cancelled', 'EscapeCalledTwice', 'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull',
  'Closing', 'BigintExpected', 'DateExpected', 'ArrayBufferExpected', 'DetachableArraybufferExpected',
  'WouldDeadlock', 'NoExternalBuffersAllowed',
];
const GENERIC = 9;
const PENDING = 10;
const CANCELLED = 11;
const CLOSING = 16;
// Codes beyond the table: 23 and up, and negative ones. Codes outside 0 to 31 cannot be held by
// napi_status without undefined behaviour, so a sanitized build is given in-range ones only.
const unknownStatuses = F?.sanitized ? [23, 24, 31] : [23, 24, 1024, 2 ** 31 - 1, -1, -(2 ** 31)];
const NEGATIVE = F?.sanitized ? 31 : -1;

// Each function's name in the module's table, and the classes (test/exports.js).
const { INTERNAL_NAMES: internalNames, CLASSES: classNames } = require('../exports');

// The export table as the shipped module has it; the fault module must have the same.
const exportKeys = skip ? [] : Object.keys(production);
const functionKeys = exportKeys.filter((k) => k in internalNames);
const classKeys = exportKeys.filter((k) => classNames.includes(k));
const byteCountIndex = exportKeys.indexOf('ByteCount');

const seed = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 3);
const seeds = Uint8Array.from({ length: 96 }, (_, i) => i * 7 + 3);
const hostError = () => Object.assign(new Error('thrown by the host'), { code: 'HostThrew' });

// Lets the host collect dropped results and run their finalizers.
async function collect() {
  for (let i = 0; i < 4; i++) {
    gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// Arms each [name, nth, status, options] fault, runs `fn`, and disarms again whatever happens.
function withFaults(faults, fn) {
  F.disarm();
  for (const [name, nth, status, options] of faults) F.arm(name, nth, status, options);
  try {
    return fn();
  } finally {
    F.disarm();
  }
}

// The Node-API calls that `fn` makes, by function, and what it threw.
function callsOf(fn) {
  const before = Object.fromEntries(F.wrapped.map((n) => [n, F.calls(n)]));
  let error;
  try {
    fn();
  } catch (err) {
    error = err;
  }
  const calls = Object.fromEntries(F.wrapped.map((n) => [n, F.calls(n) - before[n]]).filter(([, c]) => c > 0));
  return { calls, error };
}

// Loads the module once more into this environment with the faults armed: the error the loader
// saw, if any, and the exports object as registration left it.
function loadWith(faults) {
  const module = { exports: {} };
  let error;
  withFaults(faults, () => {
    try {
      process.dlopen(module, faultsPath);
    } catch (err) {
      error = err;
    }
  });
  return { error, keys: Object.keys(module.exports), exports: module.exports };
}

function assertLoadFailed(result, message, code, missing) {
  assert.ok(result.error instanceof Error, `the load should throw ${message}`);
  assert.equal(result.error.message, message);
  assert.equal(result.error.code, code);
  assert.deepEqual(result.keys, exportKeys.filter((k) => !missing.includes(k)), `only ${missing} missing`);
}

// A child node process with no core dump, for loads before any JavaScript runs and for the fatal
// stops. Under an emulator the child is started as this runtime's binary, which the suite's runner
// sends through the emulator.
function runChild(script, env = {}) {
  const options = { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 60000 };
  if (process.env.CS_TEST_EMULATOR) return spawnSync(process.execPath, ['-e', script], options);
  return spawnSync('/bin/sh', ['-c', 'ulimit -c 0; exec "$0" -e "$1"', process.execPath, script], options);
}

// Runs `fn` and checks that the module holds no more memory and no more host references than
// before, once dropped results are collected; `leakedRefs` are references the host refused to
// delete.
async function assertNoLeak(fn, { leakedRefs = 0 } = {}) {
  await collect();
  const before = F.stats();
  const outcome = await fn();
  await collect();
  const after = F.stats();
  assert.equal(after.allocations - before.allocations, 0, 'module allocations left behind');
  assert.equal(after.refsCreated - before.refsCreated - (after.refsDeleted - before.refsDeleted), leakedRefs,
    'host references left behind');
  return { outcome, before, after };
}

module.exports = {
  faultsPath, productionPath, skip, binding, F, production,
  statusNames, GENERIC, PENDING, CANCELLED, CLOSING, unknownStatuses, NEGATIVE,
  internalNames, classNames, exportKeys, functionKeys, classKeys, byteCountIndex,
  seed, seeds, hostError, collect, withFaults, callsOf, loadWith, assertLoadFailed, runChild, assertNoLeak,
};
