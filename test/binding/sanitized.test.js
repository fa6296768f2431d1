'use strict';
// How scripts/lib/sanitizer.js runs and reads the sanitizers: a leak is the module's when the module's
// own code allocated the block, not when the host allocated it below the module's frames; and the
// leak check's outcome does not depend on where the heap's blocks happen to land.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { root } = require('../../scripts/lib/paths');
const { loaderDir, readReports } = require('../../scripts/lib/sanitizer');
const { builtModule } = require('./helpers');

const sanitizer = '../../../../src/libsanitizer/asan';
const node = '(/usr/bin/node+0x1)';
const stacks = {
  // V8's memory, allocated while the module registers its exports (never freed when the process
  // ends through process.exit()).
  'V8 under napi_set_named_property': [
    `in __interceptor_posix_memalign ${sanitizer}/asan_malloc_linux.cpp:145`,
    `in v8::internal::MemoryChunk::AllocateSlotSet(v8::internal::SlotSet**) ${node}`,
    `in v8::Object::Set(v8::Local<v8::Context>, v8::Local<v8::Value>, v8::Local<v8::Value>) ${node}`,
    `in napi_set_named_property ${node}`,
    `in set ${root}/src/binding/module.cpp:96`,
    `in napi_register_module_v1 ${root}/src/binding/module.cpp:135`,
  ],
  'V8 under napi_define_class': [
    `in malloc ${sanitizer}/asan_malloc_linux.cpp:69`,
    `in v8::FunctionTemplate::New(v8::Isolate*) ${node}`,
    `in napi_define_class ${node}`,
    `in cs::register_class(napi_env__*, napi_value__*) ${root}/src/binding/module.cpp:80`,
  ],
  'the host alone': [`in malloc ${sanitizer}/asan_malloc_linux.cpp:69`, `in strdup (/lib/x86_64-linux-gnu/libc.so.6+0x1)`, `in uv_loop_init ${node}`],
  // The module's own blocks: directly, through a container's templates, through the C++ library.
  'the module': [`in operator new(unsigned long) ${sanitizer}/asan_new_delete.cpp:95`, `in cs::make_work(napi_env__*) ${root}/src/binding/shuffle_list_async.cpp:40`, `in napi_create_async_work ${node}`],
  'a vector of the module': [
    `in operator new(unsigned long) ${sanitizer}/asan_new_delete.cpp:95`,
    'in std::__new_allocator<unsigned int>::allocate(unsigned long, void const*) /usr/include/c++/12/bits/new_allocator.h:137',
    'in std::vector<unsigned int>::_M_default_append(unsigned long) /usr/include/c++/12/bits/vector.tcc:650',
    `in cs::shuffle_list(napi_env__*, napi_callback_info__*) ${root}/src/binding/shuffle_list.cpp:30`,
  ],
  'a string of the module': [
    `in operator new(unsigned long) ${sanitizer}/asan_new_delete.cpp:95`,
    'in std::__cxx11::basic_string<char>::_M_create(unsigned long&, unsigned long) (/lib/x86_64-linux-gnu/libstdc++.so.6+0x1)',
    `in cs::Error::Error(cs::Status, std::__cxx11::basic_string<char>) ${root}/src/engine/error.h:30`,
  ],
};

test('a leak counts as the module\'s when the module allocated the block', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-reports-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const records = Object.values(stacks).map((frames) =>
    ['Direct leak of 256 byte(s) in 1 object(s) allocated from:', ...frames.map((f, i) => `    #${i} 0x${(0x1000 + i).toString(16)} ${f}`)].join('\n'));
  fs.writeFileSync(path.join(dir, 'asan.1234'), `\n=================================================================\n==1234==ERROR: LeakSanitizer: detected memory leaks\n\n${records.join('\n\n')}\n\nSUMMARY: AddressSanitizer: 1536 byte(s) leaked in 6 allocation(s).\n`);
  const r = readReports(dir);
  assert.deepEqual(r.errors, []);
  assert.deepEqual(r.moduleLeaks.map((l) => Object.keys(stacks).find((name) => l.includes(stacks[name][1]))),
    ['the module', 'a vector of the module', 'a string of the module']);
  assert.equal(r.hostLeakRecords, 3);
  assert.equal(r.hostLeakBytes, 3 * 256);
});

// Every sanitized run refreshes the loader's copy of the module while other runs may have the old
// copy loaded. Rewritten in place, the file was truncated under their mappings and they died of
// SIGBUS at whatever instruction they fetched next; a new file renamed over it leaves the old one,
// as an open descriptor or a mapping sees it, whole.
test('refreshing the loader leaves the copy that a running process holds whole', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-loader-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const built = path.join(dir, 'Release', 'consensus_shuffle.node');
  fs.mkdirSync(path.dirname(built), { recursive: true });
  const before = Buffer.alloc(1 << 20, 0xa5);
  const after = Buffer.alloc(1 << 16, 0x5a);
  fs.writeFileSync(built, before);
  const copy = path.join(loaderDir(dir), 'build', 'Release', 'consensus_shuffle.node');
  const held = fs.openSync(copy, 'r');
  t.after(() => fs.closeSync(held));
  fs.writeFileSync(built, after);
  assert.equal(loaderDir(dir), path.join(dir, 'loader'));
  const seen = Buffer.alloc(before.length + 1);
  assert.equal(fs.readSync(held, seen, 0, seen.length, 0), before.length, 'the held copy was cut short');
  assert.ok(seen.subarray(0, before.length).equals(before), 'the held copy was rewritten');
  assert.ok(fs.readFileSync(copy).equals(after), 'the loader does not hold the new build');
  assert.deepEqual(fs.readdirSync(path.dirname(copy)), ['consensus_shuffle.node']);
});

// Under the sanitizer run (npm run test:asan) only. A child that shifts the heap by k small blocks
// and then touches a thread_local of a module loaded with dlopen gets its block of dynamic TLS k
// chunks further on; 128 shifts move it through every 32-byte slot of a page, among them the one
// that the runtime's TLS hook once misread (the leak check at exit then crashed with "Tracer
// caught signal 11", depending on the checkout's path length).
const sanitized = process.env.CONSENSUS_SHUFFLE_SANITIZED === '1';
const foreign = sanitized && builtModule(path.join(process.env.CS_BUILD_DIR, 'test-modules', 'foreign_wrap.node'), ['test/binding/modules/foreign_wrap.cpp']);
test('the leak check at exit holds wherever a block of dynamic TLS lands', { skip: !sanitized ? 'runs under npm run test:asan' : foreign.skip }, async () => {
  const script = `globalThis.kept = Array.from({ length: Number(process.argv[1]) }, () => new ArrayBuffer(16));
    require(${JSON.stringify(foreign.file)}).touchThreadLocal();`;
  const run = (k) => new Promise((resolve) => {
    execFile(process.execPath, ['-e', script, String(k)], { timeout: 60000 }, (err, stdout, stderr) =>
      resolve(err ? `shift ${k}: ${err.signal ?? err.code} ${stderr.trim().split('\n').slice(-2).join(' ')}` : null));
  });
  const shifts = Array.from({ length: 128 }, (_, k) => k);
  const failures = [];
  // A few children at a time.
  await Promise.all(Array.from({ length: 6 }, async () => {
    for (let k = shifts.shift(); k !== undefined; k = shifts.shift()) {
      const failure = await run(k);
      if (failure) failures.push(failure);
    }
  }));
  assert.deepEqual(failures, []);
});
