'use strict';
// Every form's self-test at load: made to fail one at a time (CS_FAIL_SELF_TEST, read by the
// fault module's entry only), it must refuse the load with an Error naming the form. A self-test
// the load skipped would let the module load here.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { faultsPath, productionPath, skip, runChild } = require('./fault_helpers');

// A child's load of `file` under the environment `env`: its error, or 'loaded'.
function load(file, env) {
  const child = runChild(`
    try { require(${JSON.stringify(file)}); console.log(JSON.stringify('loaded')); }
    catch (e) { console.log(JSON.stringify({ message: e.message, code: e.code })); }`, env);
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

const batchForms = (name) => [`${name} batch SHA-256`, `${name} prepared-lanes SHA-256`, `${name} lane-walk SHA-256`];
// Each CPU choice with the forms it self-tests at load: its instruction-set forms, and the
// portable ones it uses (one-block SHA-256 without the SHA-2 instructions, batches without any
// vector or SHA-2 form).
const portableOne = 'portable SHA-256';
// An arm64 build's NEON forms, under each of its choices.
const neonForms = process.arch === 'arm64' ? ['neon lockstep', 'neon sampler'] : [];
const choices = [
  { choice: 'portable', forms: neonForms, portable: [portableOne, ...batchForms('portable')] },
  { choice: 'x86_shani', forms: ['x86_shani SHA-256', ...batchForms('x86_shani')], portable: [] },
  { choice: 'avx2', forms: [...batchForms('x86_avx2'), '8-lane exchange walk', 'avx2 lockstep', 'avx2 sampler'], portable: [portableOne] },
  { choice: 'avx512', forms: [...batchForms('x86_avx512'), '16-lane exchange walk', 'avx512 lockstep', 'avx2 sampler'], portable: [portableOne] },
  { choice: 'x86_shani+avx2', forms: ['x86_shani SHA-256', ...batchForms('x86_shani'), '8-lane exchange walk', 'avx2 lockstep', 'avx2 sampler'], portable: [] },
  // The SHA-2 instructions' batch digests the list shuffle's few-digest batches beside AVX-512's.
  { choice: 'x86_shani+avx512', forms: ['x86_shani SHA-256', ...batchForms('x86_avx512'), 'x86_shani batch SHA-256', '16-lane exchange walk', 'avx512 lockstep', 'avx2 sampler'], portable: [] },
  { choice: 'arm_sha2', forms: ['arm_sha2 SHA-256', ...batchForms('arm_sha2'), ...neonForms], portable: [] },
];
const everyForm = [...new Set(choices.flatMap((c) => [...c.forms, ...c.portable]))];

describe('a failing self-test refuses the load', { skip }, () => {
  for (const { choice, forms, portable } of choices) {
    test(`choice ${choice}`, (t) => {
      const env = { CONSENSUS_SHUFFLE_CPU: choice };
      const runs = load(productionPath, env);
      if (runs !== 'loaded') return t.skip(`this build or CPU does not run ${choice}: ${runs.message}`);
      assert.equal(load(faultsPath, { ...env, CS_FAIL_SELF_TEST: '' }), 'loaded', 'no form named: the load goes ahead');
      for (const form of forms) {
        assert.deepEqual(load(faultsPath, { ...env, CS_FAIL_SELF_TEST: form }), {
          message: `The self-test of the ${form} form failed on this CPU (choice ${choice}); ` +
            'set CONSENSUS_SHUFFLE_CPU=portable to run without it',
          code: 'GenericFailure',
        }, form);
      }
      for (const form of portable) {
        assert.deepEqual(load(faultsPath, { ...env, CS_FAIL_SELF_TEST: form }), {
          message: `The self-test of the ${form} form failed (choice ${choice}): this build computes wrong digests and cannot be used`,
          code: 'GenericFailure',
        }, form);
      }
      // The forms of other choices are not this one's: their self-tests are not what its load runs.
      for (const form of everyForm.filter((f) => !forms.includes(f) && !portable.includes(f))) {
        assert.equal(load(faultsPath, { ...env, CS_FAIL_SELF_TEST: form }), 'loaded', form);
      }
    });
  }
});
