#!/usr/bin/env node
// `npm run prebuild:all`: the prebuilt binaries that `npm pack` ships, made with prebuildify
// (scripts/prebuild-gyp.js builds them with CMake), stripped, named as node-gyp-build looks them
// up: prebuilds/linux-x64/consensus-shuffle.glibc.node and prebuilds/linux-arm64/… (Node-API, so
// one file serves every runtime version; tagged glibc, so that a musl system compiles instead).
// Arguments: the architectures (default: x64 arm64 on Linux, the host's elsewhere).
// The binaries are build outputs, made here (and so by the pack test) and not committed.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const prebuildify = require('prebuildify');
const { report } = require('./runtimes.js');

const root = path.resolve(__dirname, '..');
const archs = process.argv.slice(2).length ? process.argv.slice(2) : os.platform() === 'linux' ? ['x64', 'arm64'] : [os.arch()];
const stripBins = { arm64: 'aarch64-linux-gnu-strip' };
const elfMachines = { 0x3e: 'x64', 0xb7: 'arm64' };

function build(arch) {
  const stage = path.join(root, 'build-prebuild', `stage-${arch}`);
  fs.mkdirSync(stage, { recursive: true });
  fs.rmSync(path.join(root, 'prebuilds', `${os.platform()}-${arch}`), { recursive: true, force: true });
  return new Promise((resolve, reject) => {
    prebuildify(
      {
        cwd: stage,
        out: root,
        name: 'consensus-shuffle',
        napi: true,
        tagLibc: true,
        strip: true,
        stripBin: arch !== os.arch() && stripBins[arch] ? stripBins[arch] : 'strip',
        arch,
        nodeGyp: path.join(__dirname, 'prebuild-gyp.js'),
        quiet: false,
      },
      (err) => (err ? reject(err) : resolve()),
    );
  });
}

// The newest glibc and libstdc++ symbol versions the binary needs: the oldest system it loads on.
function needs(file) {
  const r = spawnSync('readelf', ['-V', '--wide', file], { encoding: 'utf8' });
  const newest = (name) => {
    const versions = [...(r.stdout ?? '').matchAll(new RegExp(`\\b${name}_([\\d.]+)`, 'g'))].map((m) => m[1].split('.').map(Number));
    const cmp = (a, b) => a.map((x, i) => x - (b[i] ?? 0)).find((d) => d !== 0) ?? a.length - b.length;
    return versions.sort(cmp).at(-1)?.join('.');
  };
  const found = [['glibc', newest('GLIBC')], ['GLIBCXX', newest('GLIBCXX')], ['CXXABI', newest('CXXABI')]];
  return found.filter(([, v]) => v).map(([n, v]) => `${n} ${v}`).join(', ');
}

async function main() {
  let failed = false;
  for (const arch of archs) {
    const start = Date.now();
    const where = `prebuild ${os.platform()}-${arch}`;
    try {
      await build(arch);
      const dir = path.join(root, 'prebuilds', `${os.platform()}-${arch}`);
      const files = fs.readdirSync(dir).filter((f) => f.endsWith('.node'));
      if (files.length !== 1) throw new Error(`expected one binary in ${dir}, found ${files.join(', ') || 'none'}`);
      const file = path.join(dir, files[0]);
      const bytes = fs.readFileSync(file);
      const machine = elfMachines[bytes.readUInt16LE(18)];
      if (os.platform() === 'linux' && machine !== arch) throw new Error(`${file} is built for ${machine ?? 'an unknown machine'}`);
      const needed = os.platform() === 'linux' ? needs(file) : '';
      const sections = spawnSync('readelf', ['-S', '--wide', file], { encoding: 'utf8' }).stdout ?? '';
      if (/\.symtab\b/.test(sections)) throw new Error(`${file} is not stripped`);
      report(
        `${where}: ${path.relative(root, file)} (${Math.round(bytes.length / 1024)} KiB, stripped` +
          `${needed ? `, needs ${needed}` : ''}) in ${Math.round((Date.now() - start) / 1000)} s`,
      );
    } catch (err) {
      failed = true;
      report(`${where}: FAILED (${err.message})`);
    }
  }
  process.exit(failed ? 1 : 0);
}

main();
