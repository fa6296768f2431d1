'use strict';
// How many jobs a build or a ctest run uses: CS_JOBS where it is set (for a machine shared with
// other work; scripts/musl-toolchain.sh reads it too), otherwise one per core and at least two.
const os = require('node:os');

function jobs() {
  const asked = Number(process.env.CS_JOBS);
  if (Number.isInteger(asked) && asked > 0) return asked;
  return Math.max(2, os.availableParallelism?.() ?? os.cpus().length);
}

module.exports = { jobs };
