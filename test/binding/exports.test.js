'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { spawnSync } = require('node:child_process');
const ts = require('typescript');
const binding = require('../..');
const { loadFrom, builtModule, MODULE_ENTRY } = require('./helpers');
const { generatedFiles, readWritten } = require('../../scripts/exports');

const { EXPORTS, HIDDEN, NAMES: expectedKeys } = require('../exports');

const root = path.resolve(__dirname, '../..');
const read = (file) => fs.readFileSync(path.join(root, file), 'utf8');

test('exports are set in their fixed order', () => {
  assert.deepEqual(Object.keys(binding), expectedKeys, 'the built module (src/binding/module.cpp) against test/exports.js');
  for (const { name, kind } of EXPORTS) {
    const type = { constant: 'number', function: 'function', class: 'function', enum: 'object' }[kind];
    assert.equal(typeof binding[name], type, `${name} is a ${kind}`);
  }
  for (const { name, kind } of HIDDEN) {
    const d = Object.getOwnPropertyDescriptor(binding, name);
    assert.equal(typeof d?.value, kind, `${name} is a ${kind}`);
    assert.deepEqual([d.writable, d.enumerable], [false, false], `${name} is read-only and hidden`);
  }
});

// The value exports of a declaration file, in order, as [name, kind], read from its syntax tree:
// `export * from` another file of the package stands for that file's exports; a function's
// overloads count once; types and interfaces are no values. `default` says whether it has a
// default export.
function declaredExports(file) {
  const source = ts.createSourceFile(file, read(file), ts.ScriptTarget.Latest);
  const values = [];
  let hasDefault = false;
  const add = (name, kind) => {
    if (!values.some(([n]) => n === name)) values.push([name, kind]);
  };
  for (const s of source.statements) {
    if (ts.isExportAssignment(s)) {
      hasDefault = true;
      continue;
    }
    if (ts.isExportDeclaration(s)) {
      if (s.isTypeOnly) continue;
      const from = s.moduleSpecifier?.text;
      if (!s.exportClause && from?.startsWith('./')) {
        // The declarations of './index.js' are index.d.ts's, of './index.mjs' index.d.mts's.
        const target = path.join(path.dirname(file), from.replace(/\.js$/, '.d.ts').replace(/\.mjs$/, '.d.mts'));
        for (const [name, kind] of declaredExports(target).values) add(name, kind);
      } else {
        // Not read here: name the statement, so that the check fails on it rather than pass it by.
        add(s.getText(source), 'an export statement this check does not read');
      }
      continue;
    }
    const modifiers = (ts.canHaveModifiers(s) && ts.getModifiers(s)) || [];
    if (!modifiers.some((m) => m.kind === ts.SyntaxKind.ExportKeyword)) continue;
    if (modifiers.some((m) => m.kind === ts.SyntaxKind.DefaultKeyword)) hasDefault = true;
    else if (ts.isFunctionDeclaration(s)) add(s.name.text, 'function');
    else if (ts.isClassDeclaration(s)) add(s.name.text, 'class');
    else if (ts.isVariableStatement(s)) {
      const kind = s.declarationList.flags & ts.NodeFlags.Const ? 'const' : 'let';
      for (const d of s.declarationList.declarations) add(d.name.text, kind);
    }
  }
  return { values, default: hasDefault };
}

// Each place that lists the exports agrees with test/exports.js, so that an export added to one
// and forgotten in another fails here, naming the file. The module's own table is checked as it
// loads (above, and its internal names by the fault host's registration suite), never by reading
// its C++.
test('every file that lists the exports agrees with test/exports.js', () => {
  const everyName = [...expectedKeys, ...HIDDEN.map((e) => e.name)];
  // The ESM entries and the export table's functions are written from test/exports.js
  // (scripts/exports.js); esm.test.mjs, test/wasm and the module's keys above check what they give.
  for (const [file, text] of Object.entries(generatedFiles())) {
    assert.equal(readWritten(file), text, `${file}: not what \`node scripts/exports.js\` writes from test/exports.js; run it`);
  }

  // Declarations in export order: a constant and an enum as a const, a function, a class.
  const tsKind = { constant: 'const', enum: 'const', function: 'function', class: 'class', string: 'const' };
  const expectedDeclarations = [...EXPORTS, ...HIDDEN].map((e) => [e.name, tsKind[e.kind]]);
  for (const file of ['index.d.ts', 'index.d.mts', 'wasm.d.ts', 'wasm.d.mts']) {
    const declared = declaredExports(file);
    assert.deepEqual(declared.values.map(([name]) => name), everyName, `${file}: its declarations, in export order`);
    assert.deepEqual(declared.values, expectedDeclarations, `${file}: the kind of each declaration`);
    assert.equal(declared.default, file.endsWith('.mts'), `${file}: ${file.endsWith('.mts') ? 'a' : 'no'} default export`);
  }

  const api = /^## API\n([\s\S]*?)^## /m.exec(read('README.md'))?.[1] ?? '';
  const undocumented = everyName.filter((name) => !new RegExp(`\\b${name}\\b`).test(api));
  assert.deepEqual(undocumented, [], 'README.md: exports its API section does not name');

  const { surface } = require('../surface-fuzz/entries');
  const callable = EXPORTS.filter((e) => e.kind === 'function' || e.kind === 'class').map((e) => e.name);
  assert.deepEqual(
    { missing: callable.filter((name) => !(name in surface)), extra: Object.keys(surface).filter((name) => !callable.includes(name)) },
    { missing: [], extra: [] },
    'test/surface-fuzz/entries.js: one entry for each function and class',
  );
});

test('constants are plain writable numbers', () => {
  assert.equal(binding.SHUFFLE_ROUNDS_MINIMAL, 10);
  assert.equal(binding.SHUFFLE_ROUNDS_MAINNET, 90);
  for (const name of ['SHUFFLE_ROUNDS_MINIMAL', 'SHUFFLE_ROUNDS_MAINNET']) {
    const d = Object.getOwnPropertyDescriptor(binding, name);
    assert.equal(typeof d.value, 'number');
    assert.equal(d.writable, true);
    assert.equal(d.enumerable, true);
  }
});

test('ByteCount has One and Two, no reverse entries, and cannot be changed', () => {
  assert.deepEqual(Object.entries(binding.ByteCount), [['One', 1], ['Two', 2]]);
  assert.equal(binding.ByteCount[1], undefined);
  assert.ok(Object.isFrozen(binding.ByteCount));
  assert.throws(() => {
    'use strict';
    binding.ByteCount.One = 2;
  }, TypeError);
});

test('each function is named after its export', () => {
  for (const key of expectedKeys) {
    if (typeof binding[key] === 'function') assert.equal(binding[key].name, key);
  }
});

test('a worker thread gets its own exports, and its end leaves ours working', async () => {
  const worker = new Worker(
    `const { parentPort } = require('node:worker_threads');
     const b = require(${JSON.stringify(path.resolve(__dirname, '../..'))});
     const out = b.shuffleList(Uint32Array.of(0,1,2,3,4,5,6,7,8,9), new Uint8Array(32), 10);
     parentPort.postMessage({ keys: Object.keys(b), out: Array.from(out) });
     setInterval(() => {}, 1000);`,
    { eval: true },
  );
  const message = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.deepEqual(message.keys, expectedKeys);
  assert.deepEqual(message.out, [6, 4, 8, 5, 3, 1, 9, 2, 7, 0]);
  await worker.terminate();
  const out = binding.shuffleList(Uint32Array.of(0, 1, 2, 3, 4, 5, 6, 7, 8, 9), new Uint8Array(32), 10);
  assert.deepEqual([...out], [6, 4, 8, 5, 3, 1, 9, 2, 7, 0]);
});

test('the loader wraps only a binary that cannot be found or opened, keeping its error', (t) => {
  if (process.env.CS_TEST_WASM_SUBPATH === '1') return t.skip('the subpath run loads no main entry');
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-loader-'));
  const broken = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-loader-'));
  t.after(() => [empty, broken].forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
  fs.mkdirSync(path.join(broken, 'build', 'Release'), { recursive: true });
  fs.writeFileSync(path.join(broken, 'build', 'Release', 'consensus_shuffle.node'), 'not a shared library');
  const rows = [
    { dir: empty, cause: /^No native build was found/, code: undefined },
    { dir: broken, cause: /consensus_shuffle\.node/, code: 'ERR_DLOPEN_FAILED' },
  ];
  for (const { dir, cause, code } of rows) {
    // With the fallback turned off (test/wasm/loading.test.js has the fallback itself).
    const thrown = loadFrom(dir, { CONSENSUS_SHUFFLE_WASM: '0' });
    assert.match(thrown.message, /^consensus-shuffle: no built module loads on .* Rebuild it from source with `CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE=1 npm rebuild consensus-shuffle`/s);
    assert.match(thrown.cause.message, cause);
    assert.equal(thrown.cause.code, code);
    assert.equal(thrown.code, code, 'the wrapper keeps the code');
  }
});

// The suites fail under CI, and skip elsewhere, where a test module they load is older than its
// sources: a stale probe would otherwise test code the module no longer has.
test('a stale test module fails its suite under CI and is skipped elsewhere', (t) => {
  if (process.env.CS_TEST_WASM === '1') return t.skip('the WebAssembly runs load no native test module');
  const buildDir = path.resolve(process.env.CS_BUILD_DIR || path.join(__dirname, '../../build'));
  const rows = [
    { suite: 'compute_shuffled_index.test.js', files: ['test-modules/calculator_probe.node', 'test-modules/foreign_wrap.node'] },
    // Every fault-host suite loads the fault module through fault_helpers.js: one stands for all.
    { suite: '../fault-host/fault_host.test.js', files: ['test/consensus_shuffle_faults.node', 'Release/consensus_shuffle.node'] },
  ].filter((row) => process.platform === 'linux' || !row.suite.startsWith('../fault-host/'));
  const missing = rows.flatMap((r) => r.files).filter((f) => !fs.existsSync(path.join(buildDir, f)));
  if (missing.length) return t.skip(`not built: ${missing.join(', ')}`);
  const stale = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-stale-'));
  t.after(() => fs.rmSync(stale, { recursive: true, force: true }));
  const longAgo = new Date('2001-01-01T00:00:00Z');
  for (const file of rows.flatMap((r) => r.files)) {
    fs.mkdirSync(path.dirname(path.join(stale, file)), { recursive: true });
    fs.copyFileSync(path.join(buildDir, file), path.join(stale, file));
    fs.utimesSync(path.join(stale, file), longAgo, longAgo);
  }
  for (const { suite } of rows) {
    for (const ci of ['true', '']) {
      const env = { ...process.env, CS_BUILD_DIR: stale, CI: ci };
      delete env.CS_FAULTS_MODULE;
      delete env.NODE_TEST_CONTEXT;
      // No test needs to run: the modules are judged as the suite loads.
      const r = spawnSync(process.execPath, ['--test-name-pattern=^$', path.join(__dirname, suite)], { env, encoding: 'utf8', timeout: 120000 });
      const out = r.stdout + r.stderr;
      if (ci) {
        assert.notEqual(r.status, 0, `${suite} under CI passed with a stale module`);
        assert.match(out, /is older than its sources/, suite);
      } else {
        assert.equal(r.status, 0, `${suite}: ${out}`);
      }
    }
  }
});

// A test module is judged by the sources it is built from: the module entry and the table it
// includes, which no test module links and whose change relinks none, are left out for one that
// names them; the table counts for the fault module, which links it.
test('a test module is older than its sources only by sources it is built from', (t) => {
  if (process.env.CS_TEST_WASM === '1') return t.skip('the WebAssembly runs load no native test module');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-sources-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const sources = ['src/engine/walk.cpp', 'src/binding/module.cpp', 'src/binding/function_table.inc'];
  for (const file of [...sources, 'built.node']) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.writeFileSync(path.join(dir, file), '');
  }
  const entry = MODULE_ENTRY.map((file) => path.join(dir, file));
  const rows = [
    { touched: null, except: [], stale: false },
    { touched: 'src/engine/walk.cpp', except: entry, stale: true },
    { touched: 'src/binding/function_table.inc', except: [], stale: true },
    { touched: 'src/binding/function_table.inc', except: entry, stale: false },
    { touched: 'src/binding/module.cpp', except: entry, stale: false },
  ];
  for (const { touched, except, stale } of rows) {
    for (const file of sources) fs.utimesSync(path.join(dir, file), 1000, 1000);
    fs.utimesSync(path.join(dir, 'built.node'), 2000, 2000);
    if (touched) fs.utimesSync(path.join(dir, touched), 3000, 3000);
    let skip;
    try {
      ({ skip } = builtModule(path.join(dir, 'built.node'), [path.join(dir, 'src')], { except }));
    } catch (err) {
      skip = err.message; // under CI a stale module throws
    }
    assert.equal(Boolean(skip), stale, `${touched ?? 'nothing'} touched, ${except.length ? 'the entry left out' : 'every source'}: ${skip}`);
  }
});

// The CPU choice: `cpu` names it without joining the exports' keys; CONSENSUS_SHUFFLE_CPU forces
// another, and every choice this build and CPU run gives the same answers.
test('cpu names the CPU choice, hidden and read-only; a forced one gives the same answers or fails the load', () => {
  const d = Object.getOwnPropertyDescriptor(binding, 'cpu');
  assert.equal(typeof d.value, 'string');
  assert.deepEqual([d.enumerable, d.writable, d.configurable], [false, false, false]);
  const load = (forced, script) =>
    spawnSync(process.execPath, ['-e', script], {
      env: { ...process.env, CONSENSUS_SHUFFLE_CPU: forced },
      encoding: 'utf8',
    });
  const root = JSON.stringify(path.resolve(__dirname, '../..'));
  const answers = `const b = require(${root});
    const seed = Uint8Array.from({ length: 32 }, (_, i) => i * 29 + 1);
    const list = Uint32Array.from({ length: 3000 }, (_, i) => i);
    const balances = new Uint16Array(3000).map((_, i) => 16 + (i % 17));
    const c = new b.ComputeShuffledIndex(seed, 70000, 90);
    const many = c.getMany(Uint32Array.from({ length: 600 }, (_, i) => (i * 7919) % 70000));
    console.log(JSON.stringify({ cpu: b.cpu, out: [b.shuffleList(list, seed, 90), b.unshuffleList(list, seed, 90), many,
      b.computeSyncCommitteeIndicesElectra(seed, list, balances, 512, 32, 1, 90)].map((a) => Array.from(a)) }));`;

  // Refusals name the variable and what it would take; the message lists the runnable names, the
  // portable choice first (named for its target in the WebAssembly build).
  const portable = binding.cpu.startsWith('wasm') ? 'wasm' : 'portable';
  const unknown = load('avx9', `require(${root})`);
  assert.equal(unknown.signal, null, 'a refusal, not an abort');
  assert.notEqual(unknown.status, 0);
  assert.match(unknown.stderr, new RegExp(`Error: CONSENSUS_SHUFFLE_CPU=avx9 names no CPU choice; the names are ${portable}, `));
  const foreign = binding.cpu.startsWith('arm_') ? 'x86_shani' : 'arm_sha2';
  const refused = load(foreign, `require(${root})`);
  assert.equal(refused.signal, null);
  const runs = refused.stderr.match(/cannot run on this (?:build|CPU); it runs ([a-z0-9_+, ]+)/);
  assert.ok(runs, refused.stderr);
  const runnable = runs[1].split(', ');
  assert.equal(runnable[0], portable);

  const expected = JSON.parse(load('', answers).stdout);
  assert.equal(expected.cpu, runnable.at(-1), 'unset or empty, the best choice');
  for (const name of runnable) {
    const child = load(name, answers);
    assert.equal(child.status, 0, child.stderr);
    const got = JSON.parse(child.stdout);
    assert.equal(got.cpu, name);
    assert.deepEqual(got.out, expected.out, `the answers under ${name}`);
  }
});

// The WebAssembly build's ESM entries list the exports by hand too: the Node.js one (wasm.mjs) and
// the browser one (wasm-browser.mjs) name the same ones as index.mjs, in its order.
test('the WebAssembly ESM entries name the exports index.mjs names, in order', () => {
  const named = (file) => [...read(file).matchAll(/^export const (\w+) = binding\.(\w+);$/gm)].map((m) => `${m[1]}=${m[2]}`);
  for (const file of ['wasm.mjs', 'wasm-browser.mjs']) {
    assert.deepEqual(named(file), named('index.mjs'), `${file}: its named exports`);
    assert.match(read(file), /^export default binding;$/m, `${file}: the default export`);
  }
});
