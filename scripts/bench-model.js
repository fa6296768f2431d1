#!/usr/bin/env node
// `npm run bench:model`: the arm64 model beside this machine's measured figures
// (docs/arm64-model.md says how to read it).
//
// 1. Cross-builds the engine for arm64 in build-model-arm64/ (release flags, no tests).
// 2. Compiles the kernels' files again to assembly with the same commands plus CS_MCA_MARKS
//    (engine/mca.h), takes the innermost loops between each region's marks (a label and the branch
//    back to it; the one-block SHA-2 function whole, from the shipped assembly) and runs llvm-mca on
//    each for every arm64 core LLVM models: cycles per iteration in a steady stream of iterations,
//    and for one iteration alone. It says how many shipped instructions the marks moved (a diff of
//    each file's assembly with and without them, labels left out).
// 3. Runs bench/model/arm64_counts.cpp, built against that engine, under qemu-user with one
//    instruction per block and the executed blocks logged inside the kernel's functions only:
//    instructions per digest, per exchanged pair, per lockstep position, per candidate tested.
// 4. Runs ./build/bench/cs_bench (if built: `npm run bench:cpp`): on x86-64 with
//    CONSENSUS_SHUFFLE_CPU=x86_shani, the x86 choice shaped like arm64's (SHA-2 instructions, the
//    4-lane walk, the portable lockstep), on arm64 with the machine's own choice; the measured ns
//    beside the model's cycles and ns at each core's assumed clock. On an arm64 machine this is the
//    comparison of the model with real figures (docs/arm64-model.md).
//
// Options: --no-measured (skip step 4), --keep (keep the qemu logs in build-model-arm64/; the regions fed to
// llvm-mca and both assemblies of each file stay in build-model-arm64/mca/ anyway).
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseOptions } = require('./lib/args');
const { jobs } = require('./lib/jobs');
const { root } = require('./lib/paths');
const { capture } = require('./lib/run');
const { which } = require('./lib/which');

const buildDir = path.join(root, 'build-model-arm64');
const mcaDir = path.join(buildDir, 'mca');
const triple = 'aarch64-linux-gnu';

// The arm64 cores of the model, each with the clock its ns assume (a shipped part's, named). LLVM 14
// gives the first five the one scheduling model (Cortex-A57's): they are printed as one column, its
// ns at the first one's clock. Ampere1 and Apple's M1 (Cyclone's model) have models of their own and
// stand beside it as two other wide out-of-order cores.
const CORES = [
  { cpu: 'neoverse-n1', ghz: 2.5, part: 'AWS Graviton2' },
  { cpu: 'cortex-a72', ghz: 2.3, part: 'AWS Graviton (a1)' },
  { cpu: 'cortex-a76', ghz: 2.4, part: 'Raspberry Pi 5' },
  { cpu: 'neoverse-v1', ghz: 2.6, part: 'AWS Graviton3' },
  { cpu: 'neoverse-n2', ghz: 3.4, part: 'Azure Cobalt 100' },
  { cpu: 'ampere1', ghz: 3.0, part: 'AmpereOne' },
  { cpu: 'apple-m1', ghz: 3.2, part: 'Apple M1' },
];

// The kernels: a marked region's innermost loops (or, with `fn`, a whole straight-line function of
// the shipped assembly) and the work of one iteration: `per` units, or `vectorPer` in a loop the
// compiler vectorized (one that uses 4-lane vectors).
const REGIONS = [
  { file: 'hash/sha256_arm_sha2.cpp', name: 'sha2_one_block', fn: /^_Z\w*compress_arm_sha2\w*$/, unit: 'digest', per: 1 },
  { file: 'hash/sha256_arm_sha2.cpp', name: 'sha2_three_streams', unit: 'digest', per: 3 },
  { file: 'shuffle/exchange_walk.cpp', name: 'walk_steps_4_lanes', unit: 'pair', per: 8 },
  { file: 'shuffle/exchange_walk.cpp', name: 'walk_pairs', unit: 'pair', per: 1, vectorPer: 4 },
  ...[0, 1, 2].flatMap((layout) => [0, 1].map((checked) => ({
    file: 'shuffle/lockstep.cpp', name: `lockstep_layout${layout}_checked${checked}`, unit: 'position', per: 1, vectorPer: 4,
  }))),
  ...[0, 1, 2].flatMap((layout) => [0, 1].map((checked) => ({
    file: 'shuffle/lockstep_neon.cpp', name: `lockstep_neon_layout${layout}_checked${checked}`, unit: 'position', per: 4,
  }))),
  { file: 'hash/sha256.cpp', name: 'lane_walk_word8', unit: 'lane', per: 1, vectorPer: 4 },
  { file: 'hash/sha256.cpp', name: 'lane_walk_exchange', unit: 'lane', per: 1, vectorPer: 4 },
  // The shuffled order's test only: GCC spreads the in-order one among the code around it.
  ...[16, 8].map((bits) => ({
    file: 'selection/sample_candidates.cpp', name: `accept_shuffled_bits${bits}`, unit: 'candidate', per: 1, vectorPer: 4,
  })),
  // The pair-at-a-time test of the in-order sampling: the portable form's loop, and the NEON form's
  // two steps whole (straight-line code, by symbol), for a pair of 32 or 64 candidates.
  ...[16, 8].flatMap((bits) => [
    { file: 'selection/sample_accept.cpp', name: `accept_portable_bits${bits}`, unit: 'candidate', per: 1, vectorPer: 4 },
    ...['prepare', 'accepted'].map((step) => ({
      file: 'selection/sample_accept_neon.cpp',
      name: `${step}_neon_bits${bits}`,
      fn: new RegExp(`^_ZN2cs9selection\\d+${step}_neonILb${bits === 16 ? 1 : 0}E`),
      unit: 'candidate',
      per: bits === 16 ? 32 : 64,
    })),
  ]),
];

// The qemu workloads: the driver's arguments and the functions whose instructions count.
const COUNTS = [
  { what: 'one-block digest', unit: 'digest', args: ['one_block', '2000'], fns: [/compress_arm_sha2\(/] },
  { what: 'batched digest, one midstate', unit: 'digest', args: ['batch', '3000'], fns: [/arm_sha2\(/, /run_streams\(/] },
  { what: 'prepared lanes digest', unit: 'digest', args: ['prepared', '2048'], fns: [/arm_sha2\(/, /run_streams\(/] },
  { what: 'exchange walk, 16,384 indices x 10 rounds', unit: 'pair', args: ['walk', '16384', '10'], fns: [/exchange_walk_4\(/] },
  ...['portable', 'neon'].flatMap((form) => [0, 1, 2].flatMap((layout) => [0, 1].map((checked) => ({
    what: `lockstep ${form}, layout ${layout}${checked ? ' checked' : ''}`,
    unit: 'position',
    args: ['lockstep', form, String(layout), String(checked), '1024', '4'],
    fns: [/lockstep_portable\(/, /lockstep_neon\(/],
  })))),
  // The two steps (the clamp and the balances' prefetches, then the test), and the test alone.
  ...['portable', 'neon'].flatMap((form) => [16, 8].flatMap((bits) => [true, false].map((both) => ({
    what: `pair-at-a-time ${both ? 'steps' : 'test alone'}, ${form}, ${bits}-bit`,
    unit: 'candidate',
    args: ['accept', form, String(bits), '64'],
    fns: [...(both ? [/selection::prepare_(portable|neon)</] : []), /selection::accepted_(portable|neon)</],
  })))),
];

function fail(message) {
  console.error(`bench:model: ${message}`);
  process.exit(1);
}

function need(program, pkg) {
  const found = which(program);
  if (!found) fail(`missing ${program} (Debian: apt-get install ${pkg})`);
  return found;
}

// A compile command split into its arguments, as CMake writes them (double quotes, backslashes).
function splitCommand(command) {
  const args = [];
  let cur = '';
  let quoted = false;
  let any = false;
  for (let i = 0; i < command.length; ++i) {
    const c = command[i];
    if (c === '\\' && i + 1 < command.length) {
      cur += command[++i];
      any = true;
    } else if (c === '"') {
      quoted = !quoted;
      any = true;
    } else if (/\s/.test(c) && !quoted) {
      if (any) args.push(cur);
      cur = '';
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) args.push(cur);
  return args;
}

function configureAndBuild() {
  const configure = capture('cmake', [
    '-S', root, '-B', buildDir,
    `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', `${triple}.cmake`)}`,
    '-DCMAKE_BUILD_TYPE=Release', '-DCS_BUILD_MODULE=OFF', '-DCS_BUILD_TESTS=OFF',
    '-DCMAKE_EXPORT_COMPILE_COMMANDS=ON',
  ]);
  if (!configure.ok) fail(`configuring ${buildDir} failed:\n${configure.output}`);
  const built = capture('cmake', ['--build', buildDir, '-j', String(jobs())]);
  if (!built.ok) fail(`building ${buildDir} failed:\n${built.output}`);
}

// The file's release compile command turned into one that writes assembly to `out`, with the marks
// or (marked false) as shipped.
function assemblyOf(file, out, marked = true) {
  const commands = JSON.parse(fs.readFileSync(path.join(buildDir, 'compile_commands.json'), 'utf8'));
  const source = path.join(root, 'src', 'engine', file);
  const entry = commands.find((c) => path.resolve(c.directory, c.file) === source);
  if (!entry) fail(`no compile command for ${source}`);
  const args = entry.arguments ?? splitCommand(entry.command);
  const edited = [];
  for (let i = 1; i < args.length; ++i) {
    if (args[i] === '-o') {
      ++i;
      continue;
    }
    edited.push(args[i] === '-c' ? '-S' : args[i]);
  }
  const r = capture(args[0], [...(marked ? ['-DCS_MCA_MARKS'] : []), ...edited, '-o', out], { cwd: entry.directory });
  if (!r.ok) fail(`compiling ${file} to assembly failed:\n${r.output}`);
  return fs.readFileSync(out, 'utf8').split('\n');
}

const LABEL = /^([.\w$]+):/;
const BRANCH = /^\s*(b|b\.?[a-z]{2}|cbn?z|tbn?z)\s+(.*)$/;

function isInstruction(line) {
  const t = line.trim();
  return t !== '' && !t.startsWith('.') && !t.startsWith('//') && !t.startsWith('#') && !LABEL.test(t);
}

// The loops between the marks of region `name` (the first copy where the compiler made several):
// each label with a branch back to it from below within the region is a loop, and the innermost
// ones (holding no other) are returned in order, as instruction lists. A region with no loop is
// returned whole, as straight-line code.
function extractLoops(lines, name) {
  const begin = lines.findIndex((l) => l.trim() === `// LLVM-MCA-BEGIN ${name}`);
  if (begin < 0) return null;
  let end = begin + 1;
  while (end < lines.length && lines[end].trim() !== `// LLVM-MCA-END ${name}`) ++end;
  if (end === lines.length) return null;
  const copies = lines.filter((l) => l.trim() === `// LLVM-MCA-BEGIN ${name}`).length;
  const region = lines.slice(begin + 1, end).map((l) => l.trim());
  const labels = new Map();
  region.forEach((t, i) => {
    const label = LABEL.exec(t);
    if (label) labels.set(label[1], i);
  });
  const loops = [];
  region.forEach((t, i) => {
    const branch = isInstruction(t) && BRANCH.exec(t);
    if (!branch) return;
    const at = labels.get(branch[2].split(',').pop().trim());
    if (at !== undefined && at < i) loops.push([at, i]);
  });
  const innermost = loops.filter(([a, b]) => !loops.some(([c, d]) => (c !== a || d !== b) && a <= c && d <= b));
  innermost.sort((x, y) => x[0] - y[0]);
  const code = (a, b) => region.slice(a, b + 1).filter(isInstruction);
  if (!innermost.length) return { copies, loops: [{ loop: false, instructions: code(0, region.length - 1) }] };
  return { copies, loops: innermost.map(([a, b]) => ({ loop: true, instructions: code(a, b) })) };
}

// A whole function of the shipped assembly, by its symbol: straight-line code (a loop in it would
// be repeated as if unrolled).
function extractFunction(lines, symbol) {
  const begin = lines.findIndex((l) => LABEL.test(l.trim()) && symbol.test(LABEL.exec(l.trim())[1]));
  if (begin < 0) return null;
  const end = lines.findIndex((l, i) => i > begin && /^\s*\.size\s/.test(l));
  return { copies: 1, loops: [{ loop: false, instructions: lines.slice(begin + 1, end).filter(isInstruction).map((l) => l.trim()) }] };
}

// The instructions of an assembly file with branch targets and constants' labels left unnamed, so
// that a file with marks and one without compare equal where the marks moved nothing (a mark's
// block may add a label and renumber the rest).
function codeOf(lines) {
  return lines.filter(isInstruction).map((l) => l.trim().replace(/\.L\w+/g, '.L'));
}

// How many instructions of the shipped assembly the marked one lacks or has elsewhere (by diff).
function movedByMarks(marked, shipped, base) {
  fs.writeFileSync(`${base}.marked.code`, `${codeOf(marked).join('\n')}\n`);
  const code = codeOf(shipped);
  fs.writeFileSync(`${base}.shipped.code`, `${code.join('\n')}\n`);
  const r = capture('diff', [`${base}.shipped.code`, `${base}.marked.code`]);
  return { differing: r.output.split('\n').filter((l) => l.startsWith('< ')).length, total: code.length };
}

// Loads and stores that update their base register (post-index `[x1], 16`, pre-index `[x1, 16]!`)
// as the access and an add. llvm-mca 14 writes the base of such a store only once the stored data
// is ready (and of a load, at the load's latency), which chains every iteration of a loop that
// steps its pointer this way to the one before; the cores' own timing tables give the base update
// about one cycle, independent of the data. Returns the instructions and how many were split.
function splitWriteback(instructions) {
  let split = 0;
  const out = instructions.flatMap((t) => {
    const post = /^(ld\w*|st\w*)\s+(.*)\[(\w+)\],\s*#?(-?\w+)$/.exec(t);
    if (post) {
      ++split;
      return [`${post[1]}\t${post[2]}[${post[3]}]`, `add\t${post[3]}, ${post[3]}, ${post[4]}`];
    }
    const pre = /^(ld\w*|st\w*)\s+(.*)\[(\w+),\s*#?(-?\w+)\]!$/.exec(t);
    if (pre) {
      ++split;
      return [`add\t${pre[3]}, ${pre[3]}, ${pre[4]}`, `${pre[1]}\t${pre[2]}[${pre[3]}]`];
    }
    return [t];
  });
  return { instructions: out, split };
}

function mca(mcaBin, file, cpu, iterations) {
  const r = capture(mcaBin, [`-mtriple=${triple.replace('-linux-gnu', '')}`, `-mcpu=${cpu}`, `-iterations=${iterations}`, file]);
  if (!r.ok) fail(`llvm-mca -mcpu=${cpu} ${file} failed:\n${r.output}`);
  const cycles = Number(/Total Cycles:\s+(\d+)/.exec(r.output)?.[1]);
  // The scheduling model, by the name of its first resource (A57UnitB, CyUnitB, ...).
  const model = /Resources:\n\[0\.?\d*\]\s+-\s+(\S+)/.exec(r.output)?.[1]?.replace(/Unit.*|Pipe.*/, '').replace(/^Cy$/, 'Cyclone') ?? '?';
  return { perIteration: cycles / iterations, model };
}

// Instructions qemu executed inside the named functions of `program`, with the driver's count.
function qemuCount(qemu, program, symbols, { args, fns }, keep) {
  const ranges = symbols.filter((s) => fns.some((re) => re.test(s.name))).map((s) => `0x${s.start.toString(16)}+0x${s.size.toString(16)}`);
  if (!ranges.length) fail(`no function matches ${fns.join(' ')} in ${program}`);
  const log = path.join(buildDir, `qemu-${args.join('-')}.log`);
  const r = capture(qemu, ['-singlestep', '-d', 'nochain,exec', '-dfilter', ranges.join(','), '-D', log, program, ...args]);
  if (!r.ok) fail(`${program} ${args.join(' ')} failed under qemu:\n${r.output}`);
  const units = Number(r.output.trim().split(/\s+/)[0]);
  let executed = 0;
  const data = fs.readFileSync(log, 'latin1');
  for (let at = data.indexOf('Trace '); at >= 0; at = data.indexOf('Trace ', at + 6)) ++executed;
  if (!keep) fs.rmSync(log, { force: true });
  return { executed, units };
}

function buildDriver(gxx) {
  const out = path.join(buildDir, 'arm64_counts');
  const lib = path.join(buildDir, 'src', 'engine');
  // (The engine's arm64 definitions that its headers declare forms by.)
  const r = capture(gxx, [
    '-O2', '-std=c++20', '-static', '-no-pie', '-DCS_WITH_SAMPLE_NEON', `-I${path.join(root, 'src')}`,
    path.join(root, 'bench', 'model', 'arm64_counts.cpp'),
    path.join(lib, 'libcs_engine.a'), path.join(lib, 'hash', 'libcs_hash.a'), path.join(lib, 'libcs_cpu.a'),
    '-o', out,
  ]);
  if (!r.ok) fail(`building the counts driver failed:\n${r.output}`);
  return out;
}

function symbolsOf(nm, program) {
  const r = capture(nm, ['-S', '-C', program]);
  if (!r.ok) fail(`nm ${program} failed:\n${r.output}`);
  return r.output.split('\n').map((l) => /^([0-9a-f]+) ([0-9a-f]+) [tTwW] (.*)$/.exec(l)).filter(Boolean)
    .map((m) => ({ start: parseInt(m[1], 16), size: parseInt(m[2], 16), name: m[3] }));
}

// cs_bench's figures: on x86-64 for the choice shaped like arm64's, on arm64 for the machine's own;
// or a line saying why there are none.
function measuredFigures() {
  const bench = path.join(root, 'build', 'bench', 'cs_bench');
  const arch = os.arch();
  if (arch !== 'x64' && arch !== 'arm64') return { why: `this machine is ${arch}` };
  if (!fs.existsSync(bench)) return { why: 'no build/bench/cs_bench (npm run bench:cpp builds it)' };
  const form = arch === 'x64' ? 'x86_shani' : 'arm_sha2';
  const env = arch === 'x64' ? { CONSENSUS_SHUFFLE_CPU: 'x86_shani' } : {};
  const what = arch === 'x64' ? 'x86 measured (cs_bench, CONSENSUS_SHUFFLE_CPU=x86_shani' : 'arm64 measured (cs_bench';
  const filter = [
    `sha256_compress_(latency|throughput)/${form}$`, `sha256_batch/${form}/`, `sha256_batch_lanes/${form}/`,
    'inner_shuffle_vs_floor/16384/90', 'many_warm/16384/65536/0', 'selection_ptc$',
  ].join('|');
  const r = capture(bench, [`--benchmark_filter=${filter}`, '--benchmark_format=json'], { env });
  if (!r.ok) return { why: `${what}) failed: ${r.output.trim().split('\n').pop()}` };
  const json = JSON.parse(r.output.slice(r.output.indexOf('{'), r.output.lastIndexOf('}') + 1));
  const by = (prefix) => json.benchmarks.find((b) => b.name.startsWith(prefix));
  const ns = (b) => b.real_time * { ns: 1, us: 1e3, ms: 1e6, s: 1e9 }[b.time_unit];
  const f = {};
  const lat = by(`sha256_compress_latency/${form}`);
  if (lat) f.oneBlockLatency = ns(lat);
  const thr = by(`sha256_compress_throughput/${form}`);
  if (thr) f.oneBlockThroughput = thr.per_block * 1e9;
  const batch = by(`sha256_batch/${form}`);
  if (batch) f.batch = batch.fastest_ns;
  const lanes = by(`sha256_batch_lanes/${form}`);
  if (lanes) f.prepared = lanes.prepared_ns;
  const shuffle = by('inner_shuffle_vs_floor/16384/90');
  if (shuffle) f.pair = ((shuffle.shuffle_ms - shuffle.digests_ms) * 1e6) / (90 * 8192);
  const warm = by('many_warm/16384/65536/0');
  if (warm) f.step = warm.step_ns;
  const ptc = by('selection_ptc');
  if (ptc) f.candidate = (ns(ptc) - ptc.floor_us * 1e3) / ptc.candidates;
  const clock = json.context?.mhz_per_cpu ? `, ${json.context.num_cpus} CPUs at ${json.context.mhz_per_cpu} MHz` : '';
  return { figures: f, what: `${what}${clock})`, column: `${arch === 'x64' ? 'x86' : 'arm64'} ns` };
}

const fmt = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : '-');

function main() {
  const { values } = parseOptions({ name: 'bench-model.js', usage: 'node scripts/bench-model.js [--no-measured] [--keep]' }, {
    'no-measured': { type: 'boolean' },
    keep: { type: 'boolean' },
  });
  const gxx = need(`${triple}-g++`, 'g++-aarch64-linux-gnu');
  const nm = need(`${triple}-nm`, 'binutils-aarch64-linux-gnu');
  const qemu = which('qemu-aarch64-static');
  const mcaBin = which('llvm-mca-14') ?? which('llvm-mca') ?? fail('missing llvm-mca (Debian: apt-get install llvm-14)');
  const version = capture(mcaBin, ['--version']).output.match(/LLVM version ([\d.]+)/)?.[1] ?? '?';

  configureAndBuild();
  fs.mkdirSync(mcaDir, { recursive: true });

  // The model: llvm-mca on each region's loops.
  const assembly = new Map();
  const shipped = new Map();
  const moved = new Map();
  const rows = [];
  const VECTOR = /\bv\d+\.(4s|16b|8h|2d)\b|\bq\d+\b/;
  for (const region of REGIONS) {
    if (!assembly.has(region.file)) {
      const base = path.join(mcaDir, path.basename(region.file, '.cpp'));
      const marked = assemblyOf(region.file, `${base}.s`);
      const plain = assemblyOf(region.file, `${base}.shipped.s`, false);
      assembly.set(region.file, marked);
      shipped.set(region.file, plain);
      moved.set(region.file, movedByMarks(marked, plain, base));
    }
    const found = region.fn
      ? extractFunction(shipped.get(region.file), region.fn)
      : extractLoops(assembly.get(region.file), region.name);
    if (!found) fail(`no region ${region.name} in ${region.file}`);
    found.loops.forEach((loop, k) => {
      const name = found.loops.length > 1 ? `${region.name}#${k + 1}` : region.name;
      const file = path.join(mcaDir, `${name}.s`);
      const fed = splitWriteback(loop.instructions);
      fs.writeFileSync(file, `${fed.instructions.join('\n')}\n`);
      const vector = loop.loop && loop.instructions.some((t) => VECTOR.test(t));
      const cores = CORES.map(({ cpu }) => {
        const steady = mca(mcaBin, file, cpu, 200);
        return { steady: steady.perIteration, one: mca(mcaBin, file, cpu, 1).perIteration, model: steady.model };
      });
      rows.push({
        ...region, name, region: region.name, copies: found.copies, instructions: loop.instructions, cores, split: fed.split,
        kind: !loop.loop ? 'straight' : vector ? 'vector loop' : 'loop',
        per: vector && region.vectorPer ? region.vectorPer : region.per,
      });
    });
  }
  // Cores whose model is the same in every region are one column: the first core of each model.
  const groups = [];
  CORES.forEach((core, i) => {
    const same = groups.find((g) => rows.every((r) => r.cores[g.index].model === r.cores[i].model &&
      r.cores[g.index].steady === r.cores[i].steady && r.cores[g.index].one === r.cores[i].one));
    if (same) same.cores.push(core.cpu);
    else groups.push({ index: i, cores: [core.cpu], ghz: core.ghz, model: rows[0].cores[i].model });
  });
  const title = (g) => `${g.cores.join(', ')} (${g.model} model)`;

  console.log(`arm64 model: llvm-mca ${version} (${path.basename(mcaBin)}), ${triple}-g++ release flags, marks from engine/mca.h`);
  console.log('cycles per iteration in a steady stream of iterations / for one iteration alone; per unit = steady / work');
  console.log('loads and stores that update their base are fed to llvm-mca as the access and an add ("split")');
  console.log(`shipped instructions the marks moved or changed (by diff): ${[...moved].map(([f, m]) => `${f} ${m.differing} of ${m.total}`).join(', ')}`);
  const head = ['loop', 'insns', 'kind', 'work', ...groups.map(title)];
  console.log(`\n| ${head.join(' | ')} |\n|${head.map(() => '---').join('|')}|`);
  for (const r of rows) {
    const cells = groups.map(({ index }) => r.cores[index]).map((c) => `${fmt(c.steady)} / ${fmt(c.one)} (${fmt(c.steady / r.per, 2)}/${r.unit})`);
    console.log(`| ${r.name}${r.copies > 1 ? ` (1 of ${r.copies})` : ''} | ${r.instructions.length}${r.split ? ` (${r.split} split)` : ''} | ${r.kind} | ${r.per} ${r.unit}${r.per > 1 ? 's' : ''} | ${cells.join(' | ')} |`);
  }

  // Instructions executed under qemu.
  if (qemu) {
    const driver = buildDriver(gxx);
    const symbols = symbolsOf(nm, driver);
    console.log('\ninstructions executed under qemu-aarch64 (one instruction per block, blocks logged inside the kernel\'s functions)');
    console.log('\n| workload | units | instructions | per unit |\n|---|---|---|---|');
    for (const c of COUNTS) {
      const { executed, units } = qemuCount(qemu, driver, symbols, c, values.keep);
      console.log(`| ${c.what} | ${units} ${c.unit}s | ${executed} | ${fmt(executed / units, 2)} |`);
    }
  } else {
    console.log('\n(no instruction counts: qemu-aarch64-static is missing; Debian: apt-get install qemu-user-static)');
  }

  // Beside the measured figures: the model's cycles per unit at each core's clock.
  const measured = values['no-measured'] ? { why: '--no-measured' } : measuredFigures();
  const f = measured.figures ?? {};
  const cycles = (name, per) => {
    // A region's vector loop where the compiler made one, else its first loop.
    const of = rows.filter((r) => r.region === name);
    const row = of.find((r) => r.kind === 'vector loop') ?? of[0];
    return groups.map(({ index }) => row.cores[index][per] / row.per);
  };
  const sum = (...names) => names.map((n) => cycles(n, 'steady')).reduce((a, b) => a.map((c, i) => c + b[i]));
  const lines = [
    ['one-block digest, alone (latency)', f.oneBlockLatency, cycles('sha2_one_block', 'one')],
    ['one-block digest, back to back', f.oneBlockThroughput, cycles('sha2_one_block', 'steady')],
    ['batched digest (3 streams)', f.batch, cycles('sha2_three_streams', 'steady')],
    ['prepared-lanes digest (3 streams)', f.prepared, cycles('sha2_three_streams', 'steady')],
    ['exchanged pair, 4-lane step', f.pair, cycles('walk_steps_4_lanes', 'steady')],
    ['exchanged pair, one at a time', undefined, cycles('walk_pairs', 'steady')],
    ['lockstep position, layout 0 unchecked', f.step, cycles('lockstep_layout0_checked0', 'steady')],
    ['the same, NEON form', f.step, cycles('lockstep_neon_layout0_checked0', 'steady')],
    ['lockstep position, layout 0 checked', undefined, cycles('lockstep_layout0_checked1', 'steady')],
    ['the same, NEON form', undefined, cycles('lockstep_neon_layout0_checked1', 'steady')],
    ['candidate tested in order, 16-bit, portable', f.candidate, cycles('accept_portable_bits16', 'steady')],
    ['the same, NEON form', f.candidate, sum('prepare_neon_bits16', 'accepted_neon_bits16')],
    ['candidate tested in order, 8-bit, portable', undefined, cycles('accept_portable_bits8', 'steady')],
    ['the same, NEON form', undefined, sum('prepare_neon_bits8', 'accepted_neon_bits8')],
  ];
  console.log(`\n${measured.what ?? 'measured'} | arm64 model: cycles, and ns at the clock named`);
  if (measured.why) console.log(`(no measured figures: ${measured.why})`);
  const head2 = ['per unit', measured.column ?? 'measured ns', ...groups.map((g) => `${g.cores[0]}${g.cores.length > 1 ? ' and others' : ''} @ ${g.ghz} GHz`)];
  console.log(`\n| ${head2.join(' | ')} |\n|${head2.map(() => '---').join('|')}|`);
  for (const [what, measured, cyc] of lines) {
    const cells = cyc.map((c, i) => `${fmt(c, 1)} c, ${fmt(c / groups[i].ghz, 2)} ns`);
    console.log(`| ${what} | ${fmt(measured, 2)} | ${cells.join(' | ')} |`);
  }
  console.log(`\nclocks assumed: ${CORES.map((c) => `${c.cpu} ${c.ghz} GHz (${c.part})`).join(', ')}`);
}

if (require.main === module) main();

module.exports = { splitCommand, extractLoops, extractFunction, codeOf, splitWriteback };
