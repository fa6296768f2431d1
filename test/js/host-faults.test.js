'use strict';
// The background shuffles under a host that refuses calls or completes works with a chosen status
// (test/native/host_faults.cpp). Each case runs in its own process, whose exit report counts the host
// references, works and unsettled promises the module left behind.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// The emulated arm64 run points CS_BUILD_DIR at its own build.
const modulePath = path.resolve(process.env.CS_BUILD_DIR || path.resolve(__dirname, '../../build'), 'test/host_faults.node');
const built = fs.existsSync(modulePath);

function runCase(fault) {
  const script = `
    const b = require(${JSON.stringify(modulePath)});
    const list = Uint32Array.from({ length: 300 }, (_, i) => i);
    const seed = new Uint8Array(32).fill(9);
    const report = (o) => process.stdout.write(JSON.stringify(o));
    let promise;
    try {
      promise = b.asyncUnshuffleList(list, seed, 90);
    } catch (err) {
      report({ threw: { message: err.message, code: err.code } });
    }
    if (promise) {
      const timer = setTimeout(() => report({ pending: true }), 200);
      promise.then(
        (out) => { clearTimeout(timer); report({ resolved: out.join() === b.unshuffleList(list, seed, 90).join() }); },
        (err) => { clearTimeout(timer); report({ rejected: { message: err.message, code: err.code } }); });
    }`;
  const env = { ...process.env };
  if (fault) env.CS_HOST_FAULT = fault;
  else delete env.CS_HOST_FAULT;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env, timeout: 30000 });
  assert.equal(r.status, 0, r.stderr);
  const counts = /host_faults: refs=(-?\d+) works=(-?\d+) deferreds=(-?\d+)/.exec(r.stderr);
  assert.ok(counts, `no exit report in ${JSON.stringify(r.stderr)}`);
  return { seen: JSON.parse(r.stdout), refs: +counts[1], works: +counts[2], deferreds: +counts[3] };
}

test('host refusals and completion statuses free everything they must', { skip: !built && 'build/test/host_faults.node is built by `node scripts/build.js --tests`' }, () => {
  const cases = [
    // The substitute host passes every call through unless told otherwise.
    { fault: null, seen: { resolved: true } },
    // Refusals while the call is made: a synchronous throw with the host's status and no message.
    { fault: 'napi_get_undefined:9', seen: { threw: { message: '', code: 'GenericFailure' } } },
    { fault: 'napi_create_promise:16', seen: { threw: { message: '', code: 'Closing' } } },
    { fault: 'napi_create_async_work:15', seen: { threw: { message: '', code: 'QueueFull' } } },
    { fault: 'napi_queue_async_work:23', seen: { threw: { message: '', code: 'Unknown' } } },
    // Completion statuses other than ok: a rejection with that status and no message.
    { fault: 'complete:9', seen: { rejected: { message: '', code: 'GenericFailure' } } },
    { fault: 'complete:16', seen: { rejected: { message: '', code: 'Closing' } } },
    // Cancelled: the promise never settles, and that one promise is all that stays behind.
    { fault: 'complete:11', seen: { pending: true }, deferreds: 1 },
  ];
  for (const { fault, seen, deferreds = 0 } of cases) {
    const r = runCase(fault);
    assert.deepEqual(r.seen, seen, `${fault}`);
    assert.deepEqual({ refs: r.refs, works: r.works, deferreds: r.deferreds }, { refs: 0, works: 0, deferreds }, `${fault}`);
  }
});
