#!/usr/bin/env node
// `npm run test:pack`: makes the prebuilt binaries that are missing or stale (as `npm pack` would
// first), then runs test/pack/pack.test.js (the package packed, installed offline and loaded) and
// test/pack/musl-toolchain.test.js (the musl toolchain built as an unprivileged user, changing no
// installed package's file).
'use strict';
const path = require('node:path');
const { parseOptions } = require('./lib/args');
const { root } = require('./lib/paths');
const { prebuild } = require('./lib/prebuild');
const { run } = require('./lib/run');

parseOptions({ name: 'test-pack.js', usage: 'node scripts/test-pack.js (no options)' }, {});
if (prebuild([], { missingOnly: true }).length) process.exit(1);
const files = ['pack.test.js', 'musl-toolchain.test.js'].map((f) => path.join(root, 'test', 'pack', f));
process.exit(run(process.execPath, ['--test', ...files]).status ?? 1);
