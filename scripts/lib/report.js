'use strict';
// A result line, one per platform, runtime or suite: printed, and appended to $CS_RESULTS when that
// is set (.ci/run collects them there and repeats them in its summary).
const fs = require('node:fs');

function report(line) {
  console.log(line);
  if (process.env.CS_RESULTS) fs.appendFileSync(process.env.CS_RESULTS, `${line}\n`);
}

module.exports = { report };
