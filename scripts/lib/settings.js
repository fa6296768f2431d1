'use strict';
// The install step's settings, all read one way: a setting is on when its value, trimmed, is
// `true`, `1`, `yes` or `on` in any case, or when it is a list of package names (separated by
// commas or blanks) that includes this package's, with or without a version
// (`consensus-shuffle`, `CONSENSUS-SHUFFLE@0.1.0`). Anything else, an empty or blank value among
// them, is off. npm passes `--build-from-source` on as npm_config_build_from_source, whose value
// may name the packages to compile, as prebuild-install and node-pre-gyp read it; npm 11 warns of
// configs it does not know, so the package's own CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE says the same
// without a warning.
const PACKAGE = 'consensus-shuffle';

// A package name without the version a list entry may carry (`@scope/name@1.2.3` keeps its scope).
function packageName(entry) {
  const at = entry.lastIndexOf('@');
  return (at > 0 ? entry.slice(0, at) : entry).toLowerCase();
}

function settingOn(value, name = PACKAGE) {
  if (typeof value !== 'string') return false;
  const text = value.trim();
  if (/^(true|1|yes|on)$/i.test(text)) return true;
  return text
    .split(/[\s,]+/)
    .filter(Boolean)
    .some((entry) => packageName(entry) === name);
}

// The setting that asks to compile even where a prebuilt binary loads, as the install's line names
// it, or null when none does.
function buildFromSource(env = process.env) {
  if (settingOn(env.CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE)) return 'CONSENSUS_SHUFFLE_BUILD_FROM_SOURCE';
  if (settingOn(env.npm_config_build_from_source)) return '--build-from-source';
  return null;
}

const skipInstall = (env = process.env) => settingOn(env.CONSENSUS_SHUFFLE_SKIP_INSTALL);

module.exports = { PACKAGE, settingOn, buildFromSource, skipInstall };
