'use strict';
// Worker threads that end at any moment: sixteen workers, every kind of call among them with
// background shuffles queued, each terminated at a random moment; the same with writers rewriting
// the SharedArrayBuffer inputs during the calls; and results moved out of workers as they are
// terminated (worker_scenarios.js says what each checks). Each scenario runs in a child watched for
// its memory, so that a crash shows as the child's end. Under npm run test:asan the scenarios run
// longer, under Node 22 as well when npm run test:runtimes has fetched it, and while the
// sanitizer's loader copy of the module is refreshed, as another sanitized run does: a refresh
// that rewrote the copy in place killed such runs with SIGBUS.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { cachedRuntime, nodePackage } = require('../../scripts/lib/runtimes');
const { loaderDir } = require('../../scripts/lib/sanitizer');
const { watchedChild } = require('../large/memory');

const sanitized = process.env.CONSENSUS_SHUFFLE_SANITIZED === '1';
const child = path.join(__dirname, 'worker_scenarios.js');
const rounds = sanitized ? 6 : 2;

// Runs a scenario in a child watched for its memory (read every 500 ms, when `during` runs too);
// resolves to the child's outcome, killed past `rssLimit` bytes or `seconds`.
function runScenario(node, scenario, seed, { rssLimit, seconds, during }) {
  return watchedChild(node, [child, scenario, '16', String(rounds), String(seed)], { rssLimit, seconds, pollMs: 500, during });
}

const runtimes = [['this Node.js', process.execPath]];
if (sanitized) runtimes.push(['Node.js 22', cachedRuntime(nodePackage(22))]);

for (const [runtime, node] of runtimes) {
  // Under qemu-user a worker rarely finishes a call before its random end, so the scenarios would
  // test little there: they run natively and under the sanitizer.
  const skip = process.platform !== 'linux' ? 'reads /proc for the memory watch'
    : process.env.CS_TEST_EMULATED === '1' ? 'the emulator runs too few calls before each worker ends'
      : !node ? 'Node.js 22 is not fetched (npm run test:runtimes fetches it)' : false;
  test(`workers ended at any moment, under ${runtime}`, { skip }, async (t) => {
    for (const [k, scenario] of ['terminated', 'racing', 'transfer'].entries()) {
      await t.test(scenario, async () => {
        // Refreshing the loader is for the sanitizer build only (the release module is loaded where
        // it was built).
        const during = sanitized && scenario === 'terminated' ? () => loaderDir(process.env.CS_BUILD_DIR) : null;
        const r = await runScenario(node, scenario, 1000 + k, { rssLimit: (sanitized ? 6 : 2) * 2 ** 30, seconds: 150, during });
        assert.equal(r.killed, null, `${r.killed}\n${r.stderr}`);
        assert.equal(r.signal, null, `the child died of ${r.signal}\n${r.stderr}`);
        assert.equal(r.status, 0, r.stderr);
        const summary = JSON.parse(r.stdout);
        assert.equal(summary.terminated, 16 * rounds);
        assert.ok(Object.keys(summary.called).length >= 5, `few kinds of call completed: ${r.stdout}`);
        if (scenario === 'racing') assert.ok(summary.refused > 0, 'no call met a rewritten input');
        if (scenario === 'transfer') assert.ok(summary.checked > 0, 'no result was moved out');
      });
    }
  });
}
