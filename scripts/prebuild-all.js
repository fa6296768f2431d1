#!/usr/bin/env node
// `npm run prebuild:all [-- NAME...] [--missing]`: builds and checks the prebuilt binaries that
// `npm pack` ships (scripts/lib/prebuild.js says how), into prebuilds/. Arguments: target names
// (default: all of them); --missing builds only the targets whose binary is absent or was built
// from other sources, which is what `npm pack` runs (scripts/prepack.js). Prints one result line
// per target, then writes prebuilds/SHA256SUMS for the folder.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { parseOptions, usageError } = require('./lib/args');
const { SUMS, listFiles, writeSums } = require('./lib/checksums');
const { root } = require('./lib/paths');
const { TARGETS, prebuild } = require('./lib/prebuild');

const names = TARGETS.map((t) => t.name);
const command = { name: 'prebuild-all.js', usage: `node scripts/prebuild-all.js [--missing] [NAME...] (NAME: ${names.join(', ')})` };
const { values, positionals } = parseOptions(command, { missing: { type: 'boolean' } }, { allowPositionals: true });
const unknown = positionals.filter((n) => !names.includes(n));
if (unknown.length) usageError(command, `unknown target ${unknown.join(', ')}`);
try {
  const failed = prebuild(positionals, { missingOnly: Boolean(values.missing) }).length > 0;
  // prebuilds/SHA256SUMS always lists the folder as it now is (npm pack writes it again).
  const dir = path.join(root, 'prebuilds');
  if (fs.existsSync(dir) && listFiles(dir).length) console.log(`prebuild: prebuilds/${SUMS} lists ${writeSums(dir)} files`);
  process.exit(failed ? 1 : 0);
} catch (err) {
  console.error(`prebuild: ${err.message}`);
  process.exit(2);
}
