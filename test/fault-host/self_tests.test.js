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
// Each CPU choice with the forms it self-tests at load beyond the portable ones, which every choice
// tests.
const choices = [
  { choice: 'portable', forms: [] },
  { choice: 'x86_shani', forms: ['x86_shani SHA-256', ...batchForms('x86_shani')] },
  { choice: 'avx2', forms: [...batchForms('x86_avx2'), '8-lane exchange walk', 'avx2 lockstep', 'avx2 sampler'] },
  { choice: 'avx512', forms: [...batchForms('x86_avx512'), '16-lane exchange walk', 'avx512 lockstep', 'avx2 sampler'] },
  { choice: 'x86_shani+avx2', forms: ['x86_shani SHA-256', ...batchForms('x86_shani'), '8-lane exchange walk', 'avx2 lockstep', 'avx2 sampler'] },
  { choice: 'x86_shani+avx512', forms: ['x86_shani SHA-256', ...batchForms('x86_avx512'), '16-lane exchange walk', 'avx512 lockstep', 'avx2 sampler'] },
  { choice: 'arm_sha2', forms: ['arm_sha2 SHA-256', ...batchForms('arm_sha2')] },
];
const portableForms = ['portable SHA-256', ...batchForms('portable')];

describe('a failing self-test refuses the load', { skip }, () => {
  for (const { choice, forms } of choices) {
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
      for (const form of portableForms) {
        assert.deepEqual(load(faultsPath, { ...env, CS_FAIL_SELF_TEST: form }), {
          message: `The self-test of the ${form} form failed (choice ${choice}): this build computes wrong digests and cannot be used`,
          code: 'GenericFailure',
        }, form);
      }
      // A form of another choice is not this one's: its self-test is not what the load runs.
      const foreign = choices.flatMap((c) => c.forms).find((f) => !forms.includes(f));
      assert.equal(load(faultsPath, { ...env, CS_FAIL_SELF_TEST: foreign }), 'loaded', foreign);
    });
  }
});
