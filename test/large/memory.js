'use strict';
// What the large tests share: the check that the machine can spare the memory a test needs, and
// the child process watched for its resident memory that such a test runs its work in.
//
// A large test starts with `if (lacksMemory(t, { total, free })) return;`. Where the machine has
// less memory, or less available now, the test is skipped with a message naming what it needs;
// under CI (`CI=true` or `CI=1`, as `.ci/run` sets) the lack is a failure instead, so that a
// runner too small for the tier cannot pass it by skipping everything.
const fs = require('node:fs');
const os = require('node:os');
const { spawn } = require('node:child_process');

const GiB = 2 ** 30;
const underCI = () => /^(1|true)$/i.test(process.env.CI ?? '');

const gib = (bytes) => `${Number((bytes / GiB).toFixed(1))} GiB`;

// Why the machine cannot give a child `total` bytes of memory with `free` of them available now,
// or null where it can. In a container whose memory is limited (a cgroup, as CI runners often
// are) the limit is the machine as far as the child is concerned.
function memoryShortfall({ total = 0, free = total }) {
  const limit = process.constrainedMemory?.() || Infinity;
  const machine = Math.min(os.totalmem(), limit);
  if (machine < total) return `needs ${gib(total)} of memory, the machine has ${gib(machine)}`;
  const available = /MemAvailable:\s+(\d+) kB/.exec(fs.readFileSync('/proc/meminfo', 'utf8'));
  let bytes = available ? Number(available[1]) * 1024 : os.freemem();
  if (limit < os.totalmem() && process.availableMemory) bytes = Math.min(bytes, process.availableMemory());
  if (bytes < free) return `needs ${gib(free)} free, ${gib(bytes)} are`;
  return null;
}

// True where test `t` cannot run here and has been skipped; throws under CI for a lack of memory.
// The watch reads /proc: elsewhere the test is skipped, under CI too.
function lacksMemory(t, need) {
  if (process.platform !== 'linux') {
    t.skip('needs Linux (/proc) to watch the child\'s memory');
    return true;
  }
  const shortfall = memoryShortfall(need);
  if (!shortfall) return false;
  if (underCI()) throw new Error(`${shortfall}: under CI a large test fails where the machine lacks the memory`);
  t.skip(shortfall);
  return true;
}

// Runs `command` with `args` in a child watched for its resident memory: killed past `rssLimit`
// bytes (the work it must not do, or more than the machine was checked for) or after `seconds`.
// The memory is read every `pollMs`, and `during` (if given) is called at each read. Resolves to
// the child's outcome and what the watchdog saw.
function watchedChild(command, args, { rssLimit, seconds, pollMs = 20, during, env = {} }) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    let stdout = '';
    let stderr = '';
    let peak = 0;
    let killed = null;
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const page = 4096;
    const poll = setInterval(() => {
      try {
        const rss = Number(fs.readFileSync(`/proc/${child.pid}/statm`, 'utf8').split(' ')[1]) * page;
        peak = Math.max(peak, rss);
        if (rss > rssLimit && !killed) {
          killed = `resident memory reached ${(rss / 2 ** 20).toFixed(0)} MiB`;
          child.kill('SIGKILL');
        }
      } catch {}
      if (during) during();
    }, pollMs);
    const timer = setTimeout(() => {
      killed = `no answer within ${seconds} s`;
      child.kill('SIGKILL');
    }, seconds * 1000);
    child.on('exit', (status, signal) => {
      clearInterval(poll);
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr, peak, killed });
    });
  });
}

// Runs `script` (node -e) in a watched child, as watchedChild. With `addressSpace`, the child is
// held to that many bytes of address space (`ulimit -v`, no core file); `env` adds to its
// environment.
function watched(script, { rssLimit, seconds, addressSpace, env = {} }) {
  const options = { rssLimit, seconds, env };
  return addressSpace
    ? watchedChild('/bin/sh', ['-c', `ulimit -c 0 && ulimit -v ${Math.floor(addressSpace / 1024)} && exec "$0" --expose-gc -e "$1"`, process.execPath, script], options)
    : watchedChild(process.execPath, ['--expose-gc', '-e', script], options);
}

module.exports = { GiB, underCI, memoryShortfall, lacksMemory, watched, watchedChild };
