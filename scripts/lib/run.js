'use strict';
// Starting the commands the scripts run: in the package folder, with this process's environment
// and the additions given.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, buildScript, cacheDir } = require('./paths');

// Runs a command with its output going straight to this process's; returns { ok, status, signal,
// error } (error: the command could not start).
function run(command, args, { cwd = root, env = {}, stdio = 'inherit' } = {}) {
  const r = spawnSync(command, args, { cwd, stdio, env: { ...process.env, ...env } });
  return { ok: !r.error && r.status === 0, status: r.status, signal: r.signal, error: r.error };
}

// Runs a command and collects what it prints, stdout then stderr; returns { ok, status, output }.
// A command that cannot start, or is stopped by `timeout` (milliseconds), gets a last line saying
// so. `echo` prints the output once the command has ended. `viaFile` sends the output through a
// file, in the order it was written: Node.js under wine cannot write to the socket pairs that
// pipes are made of here.
function capture(command, args, { cwd = root, env = {}, timeout, echo = false, viaFile = false } = {}) {
  const options = { cwd, env: { ...process.env, ...env }, timeout };
  let r;
  let output;
  if (viaFile) {
    const file = path.join(cacheDir, `.capture-${process.pid}.out`);
    fs.mkdirSync(cacheDir, { recursive: true });
    const fd = fs.openSync(file, 'w');
    try {
      r = spawnSync(command, args, { ...options, stdio: ['ignore', fd, fd] });
    } finally {
      fs.closeSync(fd);
    }
    output = fs.readFileSync(file, 'utf8');
    fs.rmSync(file, { force: true });
  } else {
    r = spawnSync(command, args, { ...options, encoding: 'utf8', maxBuffer: 256 << 20 });
    output = `${r.stdout ?? ''}${r.stderr ?? ''}`;
  }
  if (r.error) output += `\ncannot run ${command}: ${r.error.code ?? r.error.message}\n`;
  if (echo) process.stdout.write(output);
  return { ok: !r.error && r.status === 0, status: r.status, output };
}

// Runs scripts/build.js with `flags` (the options it takes), its output shown; returns what run()
// returns.
function build(flags, options) {
  return run(process.execPath, [buildScript, ...flags], options);
}

// The seconds since it was made, as text with `digits` decimals.
function stopwatch() {
  const start = process.hrtime.bigint();
  return (digits = 0) => (Number(process.hrtime.bigint() - start) / 1e9).toFixed(digits);
}

module.exports = { run, capture, build, stopwatch };
