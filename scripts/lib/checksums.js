'use strict';
// prebuilds/SHA256SUMS: the SHA-256 of every file in the prebuilds folder, one line each in the
// form `sha256sum` writes and checks ("HEX  PATH", the path relative to the folder, with /), sorted
// by path. The package ships it, so that a user who rebuilds a prebuild can compare it with the
// release's (the README says how), and the release checks the binaries it assembles against it.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const SUMS = 'SHA256SUMS';

const digestOf = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Every file under `dir` but SHA256SUMS itself, as sorted paths relative to it with /.
function listFiles(dir) {
  const found = [];
  const walk = (rel) => {
    for (const entry of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const child = rel ? `${rel}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(child);
      else if (child !== SUMS) found.push(child);
    }
  };
  walk('');
  return found.sort();
}

// The text of SHA256SUMS for the files in `dir`; throws where there is none.
function sumsText(dir) {
  const files = listFiles(dir);
  if (!files.length) throw new Error(`no files in ${dir} to list`);
  return files.map((rel) => `${digestOf(path.join(dir, rel))}  ${rel}\n`).join('');
}

// Writes `dir`/SHA256SUMS; returns the number of files listed.
function writeSums(dir) {
  const text = sumsText(dir);
  fs.writeFileSync(path.join(dir, SUMS), text);
  return text.split('\n').length - 1;
}

// Compares `dir` with its SHA256SUMS: returns { checked, problems }, a problem per line that is
// malformed or names a path outside the folder, per listed file that is missing or differs, and
// per file that is not listed.
function checkSums(dir) {
  const sumsFile = path.join(dir, SUMS);
  if (!fs.existsSync(sumsFile)) return { checked: 0, problems: [`${sumsFile} does not exist`] };
  const problems = [];
  const listed = new Map();
  fs.readFileSync(sumsFile, 'utf8').split('\n').forEach((line, i) => {
    if (line === '') return;
    const m = /^([0-9a-f]{64}) [ *](.+)$/.exec(line);
    if (!m) return problems.push(`${SUMS} line ${i + 1} is not "SHA256  PATH": ${JSON.stringify(line)}`);
    const rel = m[2];
    if (path.posix.isAbsolute(rel) || rel.split('/').some((part) => part === '..' || part === '') || rel.includes('\\')) {
      return problems.push(`${SUMS} line ${i + 1} names a path outside the folder: ${rel}`);
    }
    if (listed.has(rel)) return problems.push(`${SUMS} lists ${rel} twice`);
    listed.set(rel, m[1]);
  });
  let checked = 0;
  for (const [rel, want] of listed) {
    const file = path.join(dir, rel);
    if (!fs.existsSync(file)) problems.push(`${rel}: listed, but missing`);
    else if (digestOf(file) !== want) problems.push(`${rel}: its SHA-256 is ${digestOf(file)}, not the ${want} listed`);
    else checked++;
  }
  for (const rel of listFiles(dir)) if (!listed.has(rel)) problems.push(`${rel}: present, but not listed in ${SUMS}`);
  return { checked, problems };
}

module.exports = { SUMS, listFiles, sumsText, writeSums, checkSums, digestOf };
