#!/usr/bin/env node
// Runs a command against the sanitizer build of the module, judged as test:asan judges the suite
// (scripts/lib/sanitizer.js says how):
//   node scripts/sanitized.js [--build-dir build-asan] -- node --test test/binding/*.test.js
'use strict';
const path = require('node:path');
const { parseOptions, usageError } = require('./lib/args');
const { root, asanBuildDir } = require('./lib/paths');
const { runSanitized } = require('./lib/sanitizer');

const command = { name: 'sanitized.js', usage: 'node scripts/sanitized.js [--build-dir DIR] -- COMMAND [ARGS...]' };
const args = process.argv.slice(2);
const sep = args.indexOf('--');
if (sep < 0 || sep === args.length - 1) usageError(command, 'no command after --');
const { values } = parseOptions(command, { 'build-dir': { type: 'string' } }, { args: args.slice(0, sep) });
const buildDir = values['build-dir'] ? path.resolve(root, values['build-dir']) : asanBuildDir;
process.exit(runSanitized(args.slice(sep + 1), { buildDir }) ? 0 : 1);
