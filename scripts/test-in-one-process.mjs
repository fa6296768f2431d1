// Runs the JavaScript suite (every test/js/*.test.js and *.test.mjs, or the files named) inside this
// one process. Under an emulator each process start costs a second or two, and `node --test` starts
// one per file; here the files' tests share one root test and one summary.
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const suite = path.join(root, 'test', 'js');
const named = process.argv.slice(2);
const files = named.length
  ? named.map((f) => path.resolve(f))
  : readdirSync(suite).filter((f) => /\.test\.m?js$/.test(f)).sort().map((f) => path.join(suite, f));
for (const file of files) await import(pathToFileURL(file).href);
