'use strict';
// The first executable file called `program` on the search path (PATH unless given), or null; on
// Windows with the extensions PATHEXT names.
const fs = require('node:fs');
const path = require('node:path');

function which(program, pathList = process.env.PATH ?? '') {
  const exts = process.platform === 'win32' ? (process.env.PATHEXT ?? '.EXE;.CMD;.BAT').split(';') : [''];
  for (const dir of pathList.split(path.delimiter)) {
    for (const ext of exts) {
      const file = path.join(dir || '.', program + ext);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        if (fs.statSync(file).isFile()) return file;
      } catch {}
    }
  }
  return null;
}

module.exports = { which };
