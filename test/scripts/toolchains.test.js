'use strict';
// The prebuilds' toolchains are pinned by Debian package version (scripts/lib/toolchains.js): a
// prebuild made with other versions may differ from the release's bytes, and its result line says
// which packages differ.
const test = require('node:test');
const assert = require('node:assert/strict');
const { REQUIRED } = require('../../scripts/lib/prebuild');
const { PINNED, pinDifferences } = require('../../scripts/lib/toolchains');

// The darwin binaries are made by the macOS runners' Apple toolchain, which no Debian version names.
test('every prebuild made on Linux has its toolchain pinned, and nothing else is', () => {
  assert.deepEqual(Object.keys(PINNED).sort(), REQUIRED.map((t) => t.name).sort());
  for (const [name, packages] of Object.entries(PINNED)) {
    assert.ok(Object.keys(packages).length > 0, `${name} pins no package`);
    for (const [pkg, version] of Object.entries(packages)) assert.match(version, /^\d[\w.+~:-]*$/, `${name}: ${pkg}`);
  }
});

test('the packages that differ from the pins are named with both versions', () => {
  const pinned = PINNED['win32-x64'];
  const [first, second] = Object.keys(pinned);
  const cases = [
    // [installed versions, what is said]
    [{ ...pinned }, ''],
    [{ ...pinned, [first]: '99.0-1' }, `${first} 99.0-1 (pinned ${pinned[first]})`],
    [{ ...pinned, [second]: null }, `${second} not installed (pinned ${pinned[second]})`],
    [
      { ...pinned, [first]: '1', [second]: '2' },
      `${first} 1 (pinned ${pinned[first]}), ${second} 2 (pinned ${pinned[second]})`,
    ],
  ];
  for (const [versions, said] of cases) assert.equal(pinDifferences('win32-x64', versions), said);
});
