#!/usr/bin/env node
// `npm run prebuild:all [-- NAME...] [--platform P] [--missing]`: builds and checks the prebuilt
// binaries that `npm pack` ships (scripts/lib/prebuild.js says how), into prebuilds/. Arguments:
// target names (default: every one a pack needs, the Linux and Windows ones); --platform takes the
// targets of one platform (linux, win32, darwin: on a Mac, `--platform darwin` makes both darwin
// binaries); --missing builds only the targets whose binary is absent or was built from other
// sources, which is what `npm pack` runs (scripts/prepack.js). Prints one result line per target,
// then writes prebuilds/SHA256SUMS for the folder.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { parseOptions, usageError } = require('./lib/args');
const { SUMS, listFiles, writeSums } = require('./lib/checksums');
const { root } = require('./lib/paths');
const { TARGETS, platformOf, prebuild } = require('./lib/prebuild');

const names = TARGETS.map((t) => t.name);
const platforms = [...new Set(TARGETS.map(platformOf))];
const command = {
  name: 'prebuild-all.js',
  usage: `node scripts/prebuild-all.js [--missing] [--platform ${platforms.join('|')}] [NAME...] (NAME: ${names.join(', ')})`,
};
const { values, positionals } = parseOptions(command, { missing: { type: 'boolean' }, platform: { type: 'string' } }, { allowPositionals: true });
const unknown = positionals.filter((n) => !names.includes(n));
if (unknown.length) usageError(command, `unknown target ${unknown.join(', ')}`);
if (values.platform !== undefined && !platforms.includes(values.platform)) usageError(command, `--platform takes ${platforms.join(', ')}, not ${values.platform}`);
const chosen = values.platform === undefined ? positionals : TARGETS.filter((t) => platformOf(t) === values.platform && (!positionals.length || positionals.includes(t.name))).map((t) => t.name);
if (values.platform !== undefined && !chosen.length) usageError(command, `no target of ${positionals.join(', ')} is for ${values.platform}`);
try {
  const failed = prebuild(chosen, { missingOnly: Boolean(values.missing) }).length > 0;
  // prebuilds/SHA256SUMS always lists the folder as it now is (npm pack writes it again).
  const dir = path.join(root, 'prebuilds');
  if (fs.existsSync(dir) && listFiles(dir).length) console.log(`prebuild: prebuilds/${SUMS} lists ${writeSums(dir)} files`);
  process.exit(failed ? 1 : 0);
} catch (err) {
  console.error(`prebuild: ${err.message}`);
  process.exit(2);
}
