'use strict';
// The package folder, and the folders the scripts build into and keep downloads in.
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

module.exports = {
  root,
  // The script every build goes through (CMake with the Node-API headers from npm).
  buildScript: path.join(root, 'scripts', 'build.js'),
  // The sanitizer build (ASan and UBSan) that test:asan, the surface fuzz and the soak load.
  asanBuildDir: path.join(root, 'build-asan'),
  // Runtimes, toolchains and Debian's libraries fetched once and kept.
  cacheDir: path.join(root, '.cache'),
};
