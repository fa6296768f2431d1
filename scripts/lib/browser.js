'use strict';
// The WebAssembly build in a real browser, for scripts/test-wasm.js: bundles test/browser/page.mjs
// with esbuild for the browser (the package's `browser` condition, so wasm-browser.mjs; a Node.js
// module anywhere in the bundle fails the build), serves it from 127.0.0.1 beside the .wasm file
// and the native module's unshuffleList of 2^20 indices (large.bin), and loads the page in headless
// Chromium (Debian's, /usr/bin/chromium, or CS_CHROMIUM) driven by playwright-core, which
// downloads no browser of its own; then loads the same bundle from a folder with no .wasm, which
// must fail with the browser entry's one error naming the address it fetched. Returns the outcome.
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { root } = require('./paths');

const chromiumPath = () => process.env.CS_CHROMIUM || '/usr/bin/chromium';
const PAGE_TIMEOUT = 120_000;
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm', '.bin': 'application/octet-stream' };

// The page's script with test/runtimes/exports.mjs's host swapped for the browser's.
async function bundle(outfile) {
  const esbuild = require('esbuild');
  const checks = path.join(root, 'test', 'runtimes', 'exports.mjs');
  const browserHost = {
    name: 'browser-host',
    setup(build) {
      build.onResolve({ filter: /^\.\/host\.mjs$/ }, (args) =>
        args.importer === checks ? { path: path.join(root, 'test', 'browser', 'host.mjs') } : undefined,
      );
    },
  };
  const result = await esbuild.build({
    absWorkingDir: root,
    entryPoints: [path.join(root, 'test', 'browser', 'page.mjs')],
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: 'es2022',
    outfile,
    metafile: true,
    logLevel: 'silent',
    plugins: [browserHost],
  });
  return Object.keys(result.metafile.inputs);
}

// The native module's result, which the page compares the WebAssembly build's with.
function nativeLarge() {
  const native = require(root);
  if (native.cpu.startsWith('wasm')) throw new Error('the main entry loads the WebAssembly build here: no native module to compare with');
  const seed = Uint8Array.from({ length: 32 }, (_, i) => (i * 29 + 7) & 0xff);
  return native.unshuffleList(Uint32Array.from({ length: 1 << 20 }, (_, i) => i), seed, 90);
}

// Serves the files of `dir` and of its folders (a path ending in / gives its index.html).
function serve(dir) {
  const server = http.createServer((req, res) => {
    const pathname = new URL(req.url, 'http://localhost').pathname;
    const name = `${pathname.slice(1)}${pathname.endsWith('/') ? 'index.html' : ''}`;
    const file = path.join(dir, ...name.split('/'));
    if (name.split('/').some((part) => part === '' || part.startsWith('.')) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Runs the page; gives { ok, browser, compat, large, cpu, failures, inputs }, or throws where the
// browser or the bundle cannot be had.
async function runBrowser(wasmFile) {
  const executablePath = chromiumPath();
  if (!fs.existsSync(executablePath)) {
    const err = new Error(`no Chromium at ${executablePath} (Debian: apt-get install chromium; or set CS_CHROMIUM)`);
    err.missing = true;
    throw err;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cs-browser-'));
  let server;
  let browser;
  try {
    const inputs = await bundle(path.join(dir, 'page.js'));
    fs.copyFileSync(wasmFile, path.join(dir, 'consensus_shuffle.wasm'));
    const large = nativeLarge();
    fs.writeFileSync(path.join(dir, 'large.bin'), new Uint8Array(large.buffer, large.byteOffset, large.byteLength));
    const html = '<!doctype html>\n<meta charset="utf-8">\n<title>consensus-shuffle</title>\n<link rel="icon" href="data:,">\n<script type="module" src="./page.js"></script>\n';
    fs.writeFileSync(path.join(dir, 'index.html'), html);
    // The same page where the .wasm was not put beside the bundle.
    fs.mkdirSync(path.join(dir, 'no-wasm'));
    fs.writeFileSync(path.join(dir, 'no-wasm', 'index.html'), html);
    fs.copyFileSync(path.join(dir, 'page.js'), path.join(dir, 'no-wasm', 'page.js'));
    server = await serve(dir);
    const { chromium } = require('playwright-core');
    // Root has no user namespace sandbox for Chromium to enter.
    const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
    browser = await chromium.launch({ executablePath, headless: true, args });
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(`page error: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() === 'error') errors.push(`console error: ${msg.text()}`);
    });
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    let outcome;
    try {
      await page.waitForFunction(() => globalThis.pageResult !== undefined, null, { timeout: PAGE_TIMEOUT });
      outcome = await page.evaluate(() => globalThis.pageResult);
    } catch (err) {
      outcome = { ok: false, failures: [`the page gave no result (${err.message.split('\n')[0]})`] };
    }
    const failures = [...(outcome.failures ?? []), ...errors];
    // Without the .wasm beside it, the bundle fails to load with one error naming where it looked.
    const missing = await browser.newPage();
    const missingErrors = [];
    missing.on('pageerror', (err) => missingErrors.push(err.message));
    const wanted = `http://127.0.0.1:${server.address().port}/no-wasm/consensus_shuffle.wasm`;
    const thrown = missing.waitForEvent('pageerror', { timeout: PAGE_TIMEOUT }).catch(() => {});
    await missing.goto(`http://127.0.0.1:${server.address().port}/no-wasm/`);
    await thrown;
    const expected = `consensus-shuffle: cannot fetch the WebAssembly build from ${wanted} (HTTP 404); serve the package's consensus_shuffle.wasm there`;
    if (missingErrors.length !== 1 || missingErrors[0] !== expected) {
      failures.push(`without the .wasm the page threw ${JSON.stringify(missingErrors)}, not ${JSON.stringify([expected])}`);
    }
    return { ...outcome, ok: failures.length === 0, failures, browser: `chromium ${browser.version()}`, inputs };
  } finally {
    await browser?.close();
    server?.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { runBrowser, chromiumPath };
