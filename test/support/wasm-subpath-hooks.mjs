// The ESM half of wasm-subpath.js: imports that resolve to the package's index.mjs get wasm.mjs.
let redirect = {};

export function initialize(data) {
  redirect = data;
}

export async function resolve(specifier, context, next) {
  const resolved = await next(specifier, context);
  const to = redirect[resolved.url];
  return to ? { ...resolved, url: to } : resolved;
}
