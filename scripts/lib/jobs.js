'use strict';
// How many jobs a build or a ctest run uses: CMAKE_BUILD_PARALLEL_LEVEL where it is set (CMake's
// own variable for this, on a machine shared with other work), otherwise one per core and at
// least two.
const os = require('node:os');

function jobs() {
  const asked = Number(process.env.CMAKE_BUILD_PARALLEL_LEVEL);
  if (Number.isInteger(asked) && asked > 0) return asked;
  return Math.max(2, os.availableParallelism?.() ?? os.cpus().length);
}

module.exports = { jobs };
