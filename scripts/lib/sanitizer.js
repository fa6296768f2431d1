'use strict';
// Running a command against the sanitizer build of the module (ASan and UBSan, build-asan): the
// ASan runtime the module links is preloaded into every process the command starts, the module is
// found through node-gyp-build's CONSENSUS_SHUFFLE_PREBUILD (index.js is unchanged), and the
// sanitizers write their reports into a log folder. Afterwards every report is read back: memory
// errors and undefined behaviour fail the run, and so do leaks of blocks the module allocated.
// Leaks of the host alone (Node does not free everything when a process exits) are counted and
// ignored: a suppression cannot express this, since it matches any frame of a stack and the
// module's allocations are always made below host frames. scripts/sanitized.js runs any command
// this way.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, asanBuildDir } = require('./paths');
const { build, run } = require('./run');

const moduleName = 'consensus_shuffle.node';

// The ASan runtime the module was linked with, or null when the build has none.
function asanRuntime(modulePath) {
  const ldd = spawnSync('ldd', [modulePath], { encoding: 'utf8' });
  const line = (ldd.stdout || '').split('\n').find((l) => /\blib(asan|clang_rt\.asan)[^ ]*\.so/.test(l));
  const m = line && line.match(/=>\s*(\S+)/);
  return m && fs.existsSync(m[1]) ? m[1] : null;
}

// A package folder holding only build/Release/consensus_shuffle.node, for node-gyp-build. The copy
// is made beside the old one and renamed over it, never written in place: a process of another
// sanitized run may have the old one loaded, and a file that is truncated under its mapping takes
// the pages away from every process that maps it (the next instruction fetched from them raises
// SIGBUS, which ASan reports as "BUS on unknown address" at an instruction that reads nothing).
function loaderDir(buildDir) {
  const built = path.join(buildDir, 'Release', moduleName);
  if (!fs.existsSync(built)) throw new Error(`no sanitizer build at ${built}; run node scripts/build.js --sanitize --build-dir ${path.relative(root, buildDir)}`);
  const dir = path.join(buildDir, 'loader');
  const release = path.join(dir, 'build', 'Release');
  fs.mkdirSync(release, { recursive: true });
  const fresh = path.join(release, `.${moduleName}.${process.pid}.${Date.now()}`);
  try {
    fs.copyFileSync(built, fresh);
    fs.renameSync(fresh, path.join(release, moduleName));
  } finally {
    fs.rmSync(fresh, { force: true });
  }
  return dir;
}

// The environment for a sanitized run. Leaks do not change the exit status (exitcode=0): they
// are judged from the logs. Memory errors abort at once; so does undefined behaviour.
function sanitizerEnv(buildDir, logDir, base = process.env) {
  const loader = loaderDir(buildDir);
  const runtime = asanRuntime(path.join(loader, 'build', 'Release', moduleName));
  if (!runtime) throw new Error(`${moduleName} in ${buildDir} is not linked with AddressSanitizer`);
  fs.mkdirSync(logDir, { recursive: true });
  const asan = [
    'detect_leaks=1',
    'exitcode=0',
    'abort_on_error=1',
    'halt_on_error=1',
    'detect_stack_use_after_return=1',
    // A refused malloc returns null, as it does without ASan (V8 then throws a RangeError). A
    // refused operator new still aborts under ASan instead of throwing std::bad_alloc, so the
    // module's out-of-memory paths are tested without the sanitizers.
    'allocator_may_return_null=1',
    // The runtime's __tls_get_addr hook guesses the extent of each new block of dynamic TLS (a
    // module loaded with dlopen that has thread_locals gets one per thread): a block that starts
    // 16 bytes into a page is taken to follow a glibc 2.19 header, and the 16 bytes before it are
    // read as its start and size. glibc 2.36 allocates these blocks with malloc, so about one in
    // 128 of them lands there, its "header" is the allocator's chunk header, and the leak check
    // scans that made-up range and crashes ("Tracer caught signal 11"). Where a block lands follows
    // from every allocation before it, down to the length of the checkout's path. The blocks are
    // ordinary heap blocks reached through each thread's DTV, so the leak check finds what they
    // hold without the hook.
    'intercept_tls_get_addr=0',
    `log_path=${path.join(logDir, 'asan')}`,
  ].join(':');
  const ubsan = ['print_stacktrace=1', 'halt_on_error=1', 'abort_on_error=1', `log_path=${path.join(logDir, 'ubsan')}`].join(':');
  return {
    ...base,
    LD_PRELOAD: [runtime, base.LD_PRELOAD].filter(Boolean).join(':'),
    ASAN_OPTIONS: asan,
    UBSAN_OPTIONS: ubsan,
    CONSENSUS_SHUFFLE_PREBUILD: loader,
    CS_BUILD_DIR: buildDir,
    CONSENSUS_SHUFFLE_SANITIZED: '1',
  };
}

const ownFrame = new RegExp(
  [moduleName.replace('.', '\\.'), '\\bcs::', `${root.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/src/`].join('|'),
);
// Frames that belong to whoever called them: the sanitizer's allocator, the C library, and the C++
// library (its shared object, or its headers' templates compiled into the caller).
const neutralFrame = /libsanitizer|compiler-rt|lib(asan|clang_rt\.asan|ubsan)[^ /]*\.so|\/libc\.so|\/libstdc\+\+\.so|\/usr\/include\/|\bin (__interceptor_|__asan_|__lsan_)?(malloc|calloc|realloc|posix_memalign|aligned_alloc|memalign|valloc|strdup|operator new)\b/;

// Who allocated a leaked block: the first frame of its stack, from the innermost, that is neither
// the allocator nor a library. A block allocated by the host counts as the host's even when the
// module's frames lie below (V8's own memory under napi_define_class or napi_set_named_property,
// which a process ended by process.exit() or an uncaught exception never frees).
function allocatedByModule(body) {
  for (const frame of body.split('\n').filter((l) => /^\s*#\d+ /.test(l))) {
    if (ownFrame.test(frame)) return true;
    if (!neutralFrame.test(frame)) return false;
  }
  return false;
}

// Blocks the module asks the host for that only the host can free; a leak of one is not the
// module's. A deferred is freed when its promise settles, and some promises never settle by design:
// a work the host completes as cancelled, or calls in flight in a worker that is torn down (Node
// then refuses to settle them). Under the fault-injecting host (test/fault-host) the deletion of a
// reference or a work is refused on purpose; that suite counts those handles itself.
const hostHeld = [
  { test: (body) => /^\s*#1 .* in napi_create_promise\b/m.test(body), what: 'deferreds of promises left pending' },
  {
    test: (body) => /^\s*#1 .* in napi_\w+/m.test(body) && /__wrap_napi_/.test(body),
    what: 'host handles whose deletion the fault-injecting host refused',
  },
];

// Splits the sanitizer logs into findings. A leak record counts when the module allocated the block.
function readReports(logDir) {
  const out = { errors: [], moduleLeaks: [], hostLeakRecords: 0, hostLeakBytes: 0, hostHeld: new Map(), unstarted: 0, files: 0 };
  if (!fs.existsSync(logDir)) return out;
  for (const name of fs.readdirSync(logDir).sort()) {
    const text = fs.readFileSync(path.join(logDir, name), 'utf8');
    out.files++;
    const leakStart = text.indexOf('ERROR: LeakSanitizer');
    const head = leakStart >= 0 ? text.slice(0, leakStart) : text;
    if (/ReserveShadowMemoryRange failed/.test(head)) {
      // The runtime could not start (a test that limits the address space with ulimit -v): that
      // process ran nothing, and the test that started it sees it fail.
      out.unstarted++;
    } else if (/ERROR: AddressSanitizer|runtime error:|ERROR: UndefinedBehaviorSanitizer|SUMMARY: UndefinedBehaviorSanitizer/.test(head)) {
      out.errors.push(`${name}:\n${head.trim()}`);
    }
    if (leakStart < 0) continue;
    const records = text.slice(leakStart).split(/\n(?=(?:Direct|Indirect) leak of )/).slice(1);
    for (const record of records) {
      const body = record.split(/\n\s*\n/)[0];
      const held = hostHeld.find((h) => h.test(body));
      if (held) {
        out.hostHeld.set(held.what, (out.hostHeld.get(held.what) || 0) + Number((body.match(/in (\d+) object/) || [0, 1])[1]));
      } else if (allocatedByModule(body)) {
        out.moduleLeaks.push(`${name}: ${body.trim()}`);
      } else {
        out.hostLeakRecords++;
        out.hostLeakBytes += Number((body.match(/leak of (\d+) byte/) || [0, 0])[1]);
      }
    }
  }
  return out;
}

// Prints the findings; true when there are none.
function judge(logDir, label) {
  const r = readReports(logDir);
  for (const e of r.errors) console.error(`\n${label}: sanitizer error in ${e}\n`);
  for (const l of r.moduleLeaks) console.error(`\n${label}: leak of module memory in ${l}\n`);
  let host = r.hostLeakRecords ? `; ignored ${r.hostLeakRecords} host-only leak records (${r.hostLeakBytes} bytes)` : '';
  for (const [what, n] of r.hostHeld) host += `; ignored ${n} ${what}`;
  if (r.unstarted) host += `; ${r.unstarted} processes could not start the ASan runtime (address space limited)`;
  const line = `${r.errors.length} sanitizer errors, ${r.moduleLeaks.length} module leaks in ${r.files} reports${host}`;
  console.log(`${label}: ${line}`);
  return { clean: r.errors.length === 0 && r.moduleLeaks.length === 0, line };
}

// Runs argv under the sanitizers; returns true when it exited 0 and left no finding. `summary`, when
// given, receives the one-line account of the sanitizer reports.
function runSanitized(argv, { buildDir = asanBuildDir, label = path.basename(argv.slice(1).find((a) => !a.startsWith('-')) || argv[0]), env = {}, summary } = {}) {
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-sanitizer-'));
  const r = run(argv[0], argv.slice(1), { env: { ...sanitizerEnv(buildDir, logDir), ...env } });
  const { clean, line } = judge(logDir, label);
  if (summary) summary(line);
  const exited = r.status === 0;
  if (!exited) console.error(`${label}: exited with ${r.status ?? r.signal}${r.error ? ` (${r.error.message})` : ''}`);
  if (exited && clean) fs.rmSync(logDir, { recursive: true, force: true });
  else console.error(`${label}: sanitizer logs kept in ${logDir}`);
  return exited && clean;
}

// Builds the module, the C++ suite and the test modules with ASan and UBSan into build-asan, the
// output shown; with `ifMissing`, only where that folder holds no module yet. True when there is
// a build to run against.
function buildSanitized({ ifMissing = false } = {}) {
  if (ifMissing && fs.existsSync(path.join(asanBuildDir, 'Release', moduleName))) return true;
  return build(['--sanitize', '--tests', '--build-dir', asanBuildDir]).ok;
}

module.exports = { asanRuntime, loaderDir, sanitizerEnv, readReports, runSanitized, buildSanitized };
