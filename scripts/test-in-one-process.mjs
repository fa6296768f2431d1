// Runs the JavaScript suite (every file of the JavaScript suites, or the files named) inside this
// one process. Under an emulator each process start costs a second or two, and `node --test` starts
// one per file; here the files' tests share one root test and one summary.
// With CS_TEST_EMULATOR (the emulator's command line as a JSON array, set by scripts/test-arm64.js),
// processes that the tests start from this runtime's binary go through the emulator as well: the
// kernel here cannot run that binary by itself.
import childProcess from 'node:child_process';
import { createRequire, syncBuiltinESMExports } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const { jsSuiteFiles } = require('./lib/suites.js');
const { parseOptions } = require('./lib/args.js');
const { positionals: named } = parseOptions(
  { name: 'test-in-one-process.mjs', usage: 'node scripts/test-in-one-process.mjs [FILE...]' },
  {},
  { allowPositionals: true },
);
const files = named.length ? named.map((f) => path.resolve(f)) : jsSuiteFiles(root).map((f) => path.join(root, f));

if (process.env.CS_TEST_EMULATOR) emulateChildren(JSON.parse(process.env.CS_TEST_EMULATOR));
for (const file of files) await import(pathToFileURL(file).href);

function emulateChildren([emulator, ...emulatorArgs]) {
  const self = process.execPath;
  // (file, args?, ...rest) with file this runtime's binary becomes (emulator, [...emulatorArgs, file, ...args], ...rest).
  const wrap = (original) =>
    function (file, ...rest) {
      if (file !== self) return original.call(this, file, ...rest);
      const args = Array.isArray(rest[0]) ? rest.shift() : [];
      return original.call(this, emulator, [...emulatorArgs, self, ...args], ...rest);
    };
  for (const name of ['spawn', 'spawnSync', 'execFile', 'execFileSync']) childProcess[name] = wrap(childProcess[name]);
  const fork = childProcess.fork;
  childProcess.fork = function (modulePath, ...rest) {
    const args = Array.isArray(rest[0]) ? rest.shift() : [];
    const options = { ...(rest[0] ?? {}) };
    if ((options.execPath ?? self) !== self) return fork.call(this, modulePath, args, options);
    options.execArgv = [...emulatorArgs, self, ...(options.execArgv ?? process.execArgv)];
    options.execPath = emulator;
    return fork.call(this, modulePath, args, options);
  };
  syncBuiltinESMExports();
}
