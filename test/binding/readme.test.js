'use strict';
// Every JavaScript example in README.md runs as written, in a file of its own inside the package
// (so that `require('consensus-shuffle')` and `import ... from 'consensus-shuffle'` resolve to this
// package by its name), as ESM when it uses `import` or top-level `await` and as CommonJS
// otherwise. A statement followed by a comment that starts with a value (`// 9`,
// `// Uint32Array [1, 2]`, `// true`) must give that value.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '../..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const dir = path.join(process.env.CS_BUILD_DIR ?? path.join(root, 'build'), 'readme-examples');

const claim = /^(?!\s*(?:const|let|var|import|export)\b)(\s*)(\S.*?);\s*\/\/\s*(Uint32Array \[[^\]]*\]|-?\d+(?:\.\d+)?|true|false)(?=$|,)/;

// The example's code with each claimed value checked; returns the code and the number of checks.
function withChecks(code, firstLine) {
  let checks = 0;
  const lines = code.split('\n').map((line, i) => {
    const m = claim.exec(line);
    if (!m) return line;
    checks++;
    return `${m[1]}__expect(() => (${m[2]}), ${JSON.stringify(m[3])}, ${firstLine + i});`;
  });
  const helper =
    'const __expect = (fn, expected, line) => { const v = fn(); ' +
    "const shown = v instanceof Uint32Array ? `Uint32Array [${Array.from(v).join(', ')}]` : String(v); " +
    'if (shown !== expected) { console.error(`README.md line ${line}: expected ${expected}, got ${shown}`); process.exitCode = 1; } };';
  return { source: `${helper}\n${lines.join('\n')}\n`, checks };
}

const examples = [...readme.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m) => ({
  code: m[1],
  line: readme.slice(0, m.index).split('\n').length + 1,
}));

test('README.md has JavaScript examples with values to check', () => {
  assert.ok(examples.length >= 5, `found ${examples.length} examples`);
  assert.ok(examples.reduce((n, e) => n + withChecks(e.code, e.line).checks, 0) >= 8);
});

// The examples check the documentation, which no platform changes: under an emulator, where each
// process start costs seconds, they are left to the native runs.
const emulated = process.env.CS_TEST_EMULATED === '1' && 'documentation checks run natively';
// An example of the WebAssembly build needs that build, which only `node scripts/build.js --wasm`
// makes in a clone: `npm run test:wasm` builds it and runs this suite again, examples and all.
const wasmBuilt = ['consensus_shuffle.wasm', 'build-wasm/Release/consensus_shuffle.wasm'].some((f) => fs.existsSync(path.join(root, f)));
const wasmSkip = !wasmBuilt && 'the WebAssembly build is not built here (npm run test:wasm builds it and runs this example)';
for (const { code, line } of examples) {
  const skip = emulated || (/consensus-shuffle\/wasm/.test(code) && wasmSkip);
  test(`the README example at line ${line} runs as written`, { skip }, () => {
    const esm = /^\s*import\s/m.test(code) || /^(?:const|let)?[^/\n]*\bawait\b/m.test(code);
    const { source } = withChecks(code, line);
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `example-${line}.${esm ? 'mjs' : 'cjs'}`);
    fs.writeFileSync(file, source);
    // A choice forced on the native module (the suite's CONSENSUS_SHUFFLE_CPU=portable run) names
    // none of the WebAssembly build's, which refuses it: its examples run with no choice forced.
    const env = /consensus-shuffle\/wasm/.test(code) ? { ...process.env, CONSENSUS_SHUFFLE_CPU: '' } : process.env;
    const r = spawnSync(process.execPath, [file], { cwd: dir, env, encoding: 'utf8', timeout: 120000 });
    assert.equal(r.status, 0, `README.md example at line ${line} failed:\n${r.stdout}${r.stderr}`);
  });
}
