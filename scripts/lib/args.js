'use strict';
// The scripts' command lines, read strictly: an unknown option, an option without its value, a
// value given to a flag or a stray argument stops the script with one line that names the fault
// and the usage, and exit code 2. Nothing unknown is ignored: `build.js --tset` must not build
// without the tests and say nothing.
const util = require('node:util');

// Stops the script: "NAME: PROBLEM; usage: USAGE" on stderr, exit code 2.
function usageError({ name, usage }, problem) {
  console.error(`${name}: ${problem}; usage: ${usage}`);
  process.exit(2);
}

// What util.parseArgs found wrong, said briefly.
function problemOf(err) {
  const quoted = /'([^']+)'/.exec(err.message)?.[1]?.replace(/ <value>$/, '');
  switch (err.code) {
    case 'ERR_PARSE_ARGS_UNKNOWN_OPTION':
      return `unknown option ${quoted}`;
    case 'ERR_PARSE_ARGS_UNEXPECTED_POSITIONAL':
      return `unexpected argument ${quoted}`;
    case 'ERR_PARSE_ARGS_INVALID_OPTION_VALUE':
      if (/does not take an argument/.test(err.message)) return `${quoted} takes no value`;
      if (/ambiguous/.test(err.message)) return `${quoted} needs a value (${quoted}=VALUE for one that starts with -)`;
      return `${quoted} needs a value`;
    default:
      return err.message.split('\n')[0];
  }
}

// Reads `args` (default: this process's arguments) against `options`, util.parseArgs' table of
// { type: 'boolean' | 'string' }; `command` is { name, usage } for the error line. Returns
// { values, positionals }; positionals only where `allowPositionals` is set.
function parseOptions(command, options, { args = process.argv.slice(2), allowPositionals = false } = {}) {
  if (typeof util.parseArgs !== 'function') {
    // Node.js 18.0 to 18.2: the install step runs scripts/build.js with no arguments, and that
    // needs no parser.
    if (args.length === 0) return { values: {}, positionals: [] };
    usageError(command, 'reading options needs Node.js 18.3 or later');
  }
  try {
    return util.parseArgs({ args, options, allowPositionals, strict: true });
  } catch (err) {
    if (!String(err.code).startsWith('ERR_PARSE_ARGS_')) throw err;
    return usageError(command, problemOf(err));
  }
}

// The number an option gives, or `fallback` where it is absent; anything but a finite number
// stops the script.
function numberOption(command, values, name, fallback) {
  if (values[name] === undefined) return fallback;
  const n = Number(values[name]);
  if (values[name].trim() === '' || !Number.isFinite(n)) usageError(command, `--${name} needs a number, not '${values[name]}'`);
  return n;
}

// The comma-separated names an option gives, each one of `known`, or null where it is absent.
function namesOption(command, values, name, known) {
  if (values[name] === undefined) return null;
  const names = values[name].split(',').filter(Boolean);
  const unknown = names.filter((n) => !known.includes(n));
  if (unknown.length || !names.length) {
    usageError(command, `--${name} takes ${known.join(', ')}${unknown.length ? `, not ${unknown.join(', ')}` : ''}`);
  }
  return names;
}

module.exports = { parseOptions, numberOption, namesOption, usageError };
