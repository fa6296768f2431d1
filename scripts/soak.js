#!/usr/bin/env node
// npm run soak -- [--calls N] [--seed N] [--every N] [--rss-mb M] [--external-mb M] [--asan]:
// builds the module with the tests' probe module, then runs test/soak/soak.js (which says what it
// checks) with the options given; --asan runs a short version under the leak sanitizer.
'use strict';
const path = require('node:path');
const { parseOptions, numberOption } = require('./lib/args');
const { root } = require('./lib/paths');
const { build, run } = require('./lib/run');

const numbers = ['calls', 'seed', 'every', 'rss-mb', 'external-mb'];
const command = {
  name: 'soak.js',
  usage: 'node scripts/soak.js [--calls N] [--seed N] [--every N] [--rss-mb M] [--external-mb M] [--asan]',
};
const { values } = parseOptions(command, {
  ...Object.fromEntries(numbers.map((name) => [name, { type: 'string' }])),
  asan: { type: 'boolean' },
});
const forward = [];
for (const name of numbers) {
  if (values[name] === undefined) continue;
  numberOption(command, values, name);
  forward.push(`--${name}`, values[name]);
}
if (values.asan) forward.push('--asan');

const built = build(['--tests']);
if (!built.ok) process.exit(built.status || 1);
const soak = run(process.execPath, ['--expose-gc', path.join(root, 'test', 'soak', 'soak.js'), ...forward]);
process.exit(soak.status ?? 1);
