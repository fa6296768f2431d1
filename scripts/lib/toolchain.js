'use strict';
// What the install step checks before it compiles from source: CMake 3.18 or later on PATH, and a
// C++ compiler (the one CMake would take: $CXX, else c++, g++ or clang++ on PATH) that compiles a
// few lines of the C++20 the sources use. Cheap: `cmake --version` and one syntax-only compile.
// Each problem comes back as one phrase for the install's line, naming what is missing or too old.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { which } = require('./which');

const CMAKE_MINIMUM = '3.18';

// What the sources need of C++20: <span>, <bit>'s countr_zero, a requires clause.
const PROBE = `#include <bit>
#include <cstdint>
#include <span>
template <typename T>
  requires(sizeof(T) == 4)
constexpr int lowest(std::span<const T> s) { return std::countr_zero(s[0]); }
constexpr std::uint32_t words[] = {8, 1};
static_assert(lowest(std::span<const std::uint32_t>(words)) == 3);
int main() { return 0; }
`;

function compareVersions(a, b) {
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) - (y[i] ?? 0);
  return 0;
}

// The version `cmake --version` prints ("cmake version 3.25.1", "cmake3 version 3.18.0-rc2"), or null.
function parseCmakeVersion(text) {
  return /\bcmake\d*\s+version\s+(\d+\.\d+(?:\.\d+)?)/i.exec(text ?? '')?.[1] ?? null;
}

const firstLine = (text) => `${text ?? ''}`.split('\n').map((l) => l.trim()).find(Boolean) ?? '';

function run(command, args, options = {}) {
  return spawnSync(command, args, { encoding: 'utf8', timeout: 60_000, ...options });
}

// The CMake problem, or null when a new enough one is on PATH.
function checkCmake(env) {
  const cmake = which('cmake', env.PATH ?? '');
  if (!cmake) return `CMake ${CMAKE_MINIMUM}+ (cmake, not found on PATH)`;
  const r = run(cmake, ['--version'], { env });
  const version = parseCmakeVersion(r.stdout);
  if (r.error || r.status !== 0 || !version) {
    return `CMake ${CMAKE_MINIMUM}+ (${cmake} --version printed no version: ${firstLine(r.stderr || r.stdout) || r.error?.code || `exit ${r.status}`})`;
  }
  if (compareVersions(version, CMAKE_MINIMUM) < 0) return `CMake ${CMAKE_MINIMUM}+ (${cmake} is CMake ${version}, too old)`;
  return null;
}

// The compiler CMake would take, as [program, its leading arguments] ($CXX may hold a launcher or
// flags, as CMake reads it), or null.
function compiler(env) {
  const cxx = (env.CXX ?? '').trim();
  if (cxx) {
    const [program, ...args] = cxx.split(/\s+/);
    const found = path.isAbsolute(program) ? program : which(program, env.PATH ?? '');
    return { shown: `$CXX (${cxx})`, program: found, args, missing: !found && `$CXX names ${program}, not found` };
  }
  for (const name of ['c++', 'g++', 'clang++']) {
    const found = which(name, env.PATH ?? '');
    if (found) return { shown: name, program: found, args: [] };
  }
  return null;
}

// The compiler problem, or null when it compiles the probe.
function checkCompiler(env) {
  const cxx = compiler(env);
  if (!cxx) return 'a C++20 compiler (g++ 12, clang++ 14 or Apple Clang 15: c++, g++ or clang++, not found on PATH)';
  if (cxx.missing) return `a C++20 compiler (${cxx.missing})`;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'consensus-shuffle-cxx-'));
  try {
    const source = path.join(dir, 'probe.cpp');
    fs.writeFileSync(source, PROBE);
    const r = run(cxx.program, [...cxx.args, '-std=c++20', '-fsyntax-only', source], { env, cwd: dir });
    if (!r.error && r.status === 0) return null;
    const v = run(cxx.program, [...cxx.args, '--version'], { env });
    const version = (!v.error && v.status === 0 && firstLine(v.stdout)) || 'version unknown';
    const why = r.error ? `cannot run it: ${r.error.code ?? r.error.message}` : firstLine(`${r.stderr}\n${r.stdout}`.split('\n').find((l) => /error/i.test(l)) ?? r.stderr) || `exit ${r.status}`;
    return `a C++20 compiler (${cxx.shown}, ${version}, does not compile C++20: ${why.replaceAll(dir + path.sep, '')})`;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Every problem found, in the order the build would meet them.
function toolchainProblems(env = process.env) {
  return [checkCmake(env), checkCompiler(env)].filter(Boolean);
}

module.exports = { CMAKE_MINIMUM, PROBE, parseCmakeVersion, compareVersions, toolchainProblems };
