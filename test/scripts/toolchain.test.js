'use strict';
// Before it compiles from source, the install step checks that CMake is 3.18 or later and that the
// compiler CMake would take builds C++20, and names what is too old. Before, it checked only that
// `cmake` and a compiler were on PATH, and an old one failed deep in the build. The programs here
// are fakes on a PATH of their own, printing what old and new versions print.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseCmakeVersion, toolchainProblems } = require('../../scripts/lib/toolchain');

const root = path.resolve(__dirname, '../..');
const posix = process.platform !== 'win32' || 'the fakes are shell scripts';

test('the version is read from what `cmake --version` prints', () => {
  const cases = [
    ['cmake version 3.25.1\n\nCMake suite maintained and supported by Kitware (kitware.com/cmake).\n', '3.25.1'],
    ['cmake version 3.18.0-rc2\n', '3.18.0'],
    ['cmake3 version 3.20.2\n', '3.20.2'],
    ['cmake version 4.0\n', '4.0'],
    ['CMake Error: could not find CMAKE_ROOT !!!\n', null],
    ['', null],
    [undefined, null],
  ];
  for (const [text, version] of cases) assert.equal(parseCmakeVersion(text), version, JSON.stringify(text));
});

// A folder of fake programs: each a shell script printing `version` for --version and, as a
// compiler, failing with `error` when given one (null: it compiles).
function fakes(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-toolchain-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const make = (folder, name, { version, error = null, status = 0 }) => {
    fs.mkdirSync(path.join(dir, folder), { recursive: true });
    const file = path.join(dir, folder, name);
    const fail = error === null ? '' : `for last; do :; done\necho "$last:8:27: ${error}" >&2\nexit 1\n`;
    const versionCase = `for a; do if [ "$a" = --version ]; then printf '%s\\n' '${version}'; exit ${status}; fi; done\n`;
    fs.writeFileSync(file, `#!/bin/sh\n${versionCase}${fail}exit 0\n`, { mode: 0o755 });
    return file;
  };
  return { dir, make, path: (...folders) => folders.map((f) => path.join(dir, f)).join(path.delimiter) };
}

const oldGcc = { version: 'g++ (Ubuntu 9.4.0-1ubuntu1~20.04.2) 9.4.0', error: "error: 'span' is not a member of 'std'" };
const newGcc = { version: 'g++ (Debian 12.2.0-14) 12.2.0' };

test('CMake older than 3.18, or one that prints no version, is named with what it is', { skip: posix !== true && posix }, (t) => {
  const f = fakes(t);
  f.make('cc', 'c++', newGcc);
  const cases = [
    // [folder, what it prints, the problem (null: none)]
    ['3.16', { version: 'cmake version 3.16.3' }, /^CMake 3\.18\+ \(\S+\/3\.16\/cmake is CMake 3\.16\.3, too old\)$/],
    ['3.9', { version: 'cmake version 3.9.6' }, /is CMake 3\.9\.6, too old/],
    ['3.18', { version: 'cmake version 3.18.0' }, null],
    ['4', { version: 'cmake version 4.1.2' }, null],
    ['broken', { version: 'CMake Error: could not find CMAKE_ROOT', status: 1 }, /^CMake 3\.18\+ \(\S+\/broken\/cmake --version printed no version: CMake Error: could not find CMAKE_ROOT\)$/],
  ];
  for (const [folder, fake, problem] of cases) {
    f.make(folder, 'cmake', fake);
    const problems = toolchainProblems({ PATH: f.path(folder, 'cc') });
    if (problem === null) assert.deepEqual(problems, [], folder);
    else {
      assert.equal(problems.length, 1, `${folder}: ${problems}`);
      assert.match(problems[0], problem);
    }
  }
  assert.deepEqual(toolchainProblems({ PATH: f.path('cc') }), ['CMake 3.18+ (cmake, not found on PATH)']);
});

test('the compiler CMake would take must compile C++20, and one that does not is named with its version', { skip: posix !== true && posix }, (t) => {
  const f = fakes(t);
  f.make('cmake', 'cmake', { version: 'cmake version 3.25.1' });
  const oldCxx = f.make('old', 'c++', oldGcc);
  f.make('new', 'c++', newGcc);
  f.make('gxx', 'g++', oldGcc);
  const newCxx = f.make('clang', 'clang++', { version: 'Apple clang version 15.0.0 (clang-1500.3.9.4)' });
  const cases = [
    // [environment, the problem (null: none)]
    [{ PATH: f.path('cmake', 'new') }, null],
    [{ PATH: f.path('cmake', 'old', 'new') }, /^a C\+\+20 compiler \(c\+\+, g\+\+ \(Ubuntu 9\.4\.0-1ubuntu1~20\.04\.2\) 9\.4\.0, does not compile C\+\+20: probe\.cpp:8:27: error: 'span' is not a member of 'std'\)$/],
    // c++ comes first, as CMake takes it; g++ where there is no c++.
    [{ PATH: f.path('cmake', 'new', 'gxx') }, null],
    [{ PATH: f.path('cmake', 'gxx', 'clang') }, /^a C\+\+20 compiler \(g\+\+, g\+\+ \(Ubuntu 9\.4\.0/],
    [{ PATH: f.path('cmake', 'clang') }, null],
    // $CXX before anything on PATH, with the arguments it holds.
    [{ PATH: f.path('cmake', 'old'), CXX: newCxx }, null],
    [{ PATH: f.path('cmake', 'new'), CXX: `${oldCxx} -O2` }, /^a C\+\+20 compiler \(\$CXX \(\S+\/old\/c\+\+ -O2\), g\+\+ \(Ubuntu 9\.4\.0\S* 9\.4\.0, does not compile C\+\+20: /],
    [{ PATH: f.path('cmake', 'new'), CXX: 'g++-13' }, /^a C\+\+20 compiler \(\$CXX names g\+\+-13, not found\)$/],
    [{ PATH: f.path('cmake') }, /^a C\+\+20 compiler \(.*not found on PATH\)$/],
  ];
  for (const [env, problem] of cases) {
    const problems = toolchainProblems(env);
    const shown = JSON.stringify(env).replaceAll(f.dir, 'DIR');
    if (problem === null) assert.deepEqual(problems, [], shown);
    else {
      assert.equal(problems.length, 1, `${shown}: ${problems}`);
      assert.match(problems[0], problem, shown);
    }
  }
});

test("this machine's own CMake and compiler pass", { skip: posix !== true ? posix : toolchainProblems().some((p) => /not found/.test(p)) && 'no CMake or compiler here' }, () => {
  assert.deepEqual(toolchainProblems(), []);
});

test('the install step stops before the build with one line naming each tool that is too old', { skip: posix !== true && posix }, (t) => {
  const f = fakes(t);
  f.make('bin', 'cmake', { version: 'cmake version 3.16.3' });
  f.make('bin', 'c++', oldGcc);
  fs.symlinkSync(process.execPath, path.join(f.dir, 'bin', 'node'));
  const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'install.js')], {
    cwd: root,
    encoding: 'utf8',
    timeout: 60_000,
    env: { PATH: f.path('bin'), CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE: '1' },
  });
  assert.equal(r.status, 1, `${r.stdout}${r.stderr}`);
  assert.equal(r.stdout, '');
  const lines = r.stderr.trim().split('\n');
  assert.equal(lines.length, 1, r.stderr);
  assert.match(
    lines[0],
    /^consensus-shuffle: compiling from source, as CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE asks needs CMake 3\.18\+ \(\S+ is CMake 3\.16\.3, too old\) and a C\+\+20 compiler \(c\+\+, g\+\+ \(Ubuntu 9\.4\.0\S* 9\.4\.0, does not compile C\+\+20: .*'span' is not a member of 'std'\)\. Install them and run `npm rebuild consensus-shuffle`/,
  );
});
