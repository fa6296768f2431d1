'use strict';
// ESLint (npm run lint): the recommended rules over the package's, the scripts' and the suites'
// JavaScript, CommonJS in .js files and ESM in .mjs files, for Node.js (the browser's files for
// browsers).
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['build*/', 'prebuilds/', 'node_modules/', '.cache/', 'test/types/'] },
  js.configs.recommended,
  // An empty catch is how these files say "a failure here is ignored" (a probe, an optional file).
  { rules: { 'no-empty': ['error', { allowEmptyCatch: true }] } },
  {
    files: ['**/*.js'],
    languageOptions: { ecmaVersion: 2024, sourceType: 'commonjs', globals: globals.node },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 2024, sourceType: 'module', globals: globals.node },
  },
  // The browser entry and the browser page's files run where Node.js's globals are not.
  {
    files: ['wasm-browser.mjs', 'test/browser/**/*.mjs'],
    languageOptions: { ecmaVersion: 2024, sourceType: 'module', globals: globals.browser },
  },
];
