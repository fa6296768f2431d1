#!/usr/bin/env node
// `node scripts/checksums.js [--check] [DIR]`: writes DIR/SHA256SUMS (default DIR: prebuilds/) with
// the SHA-256 of every file in DIR, or with --check verifies DIR against it: every listed file
// present with its digest, and no file unlisted. One line per problem; exit code 1 if any.
'use strict';
const path = require('node:path');
const { parseOptions } = require('./lib/args');
const { checkSums, writeSums, SUMS } = require('./lib/checksums');
const { root } = require('./lib/paths');

const { values, positionals } = parseOptions(
  { name: 'checksums.js', usage: 'node scripts/checksums.js [--check] [DIR] (DIR: prebuilds/ by default)' },
  { check: { type: 'boolean' } },
  { allowPositionals: true },
);
if (positionals.length > 1) {
  console.error(`checksums.js: one folder at most, not ${positionals.length}; usage: node scripts/checksums.js [--check] [DIR]`);
  process.exit(2);
}
const dir = path.resolve(positionals[0] ?? path.join(root, 'prebuilds'));
const shown = path.relative(process.cwd(), path.join(dir, SUMS)) || SUMS;
try {
  if (values.check) {
    const { checked, problems } = checkSums(dir);
    for (const problem of problems) console.error(`checksums: ${problem}`);
    if (problems.length) {
      console.error(`checksums: ${dir} does not match ${shown} (${problems.length} problem${problems.length === 1 ? '' : 's'})`);
      process.exit(1);
    }
    console.log(`checksums: ${checked} files match ${shown}`);
  } else {
    console.log(`checksums: ${shown} lists ${writeSums(dir)} files`);
  }
} catch (err) {
  console.error(`checksums: ${err.message}`);
  process.exit(1);
}
