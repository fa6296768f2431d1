// The part of Node's strict assert that test/runtimes/exports.mjs uses, for the browser page:
// equal is Object.is, deepEqual compares prototypes and own enumerable entries as Node's strict
// form does for the arrays, typed arrays and plain objects the checks compare.
class AssertionError extends Error {}

function fail(message) {
  throw new AssertionError(message ?? 'Failed');
}

const show = (value) => {
  if (ArrayBuffer.isView(value)) return `${value.constructor.name} [${Array.from(value).slice(0, 16).join(', ')}${value.length > 16 ? ', ...' : ''}]`;
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
};

function same(a, b) {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.hasOwn(b, k) && same(a[k], b[k]));
}

function equal(actual, expected, message) {
  if (!Object.is(actual, expected)) fail(message ? `${message}: ${show(actual)} !== ${show(expected)}` : `${show(actual)} !== ${show(expected)}`);
}

function deepEqual(actual, expected, message) {
  if (!same(actual, expected)) fail(`${message ? `${message}: ` : ''}${show(actual)} is not ${show(expected)}`);
}

function ok(value, message) {
  if (!value) fail(message ?? `${show(value)} is not truthy`);
}

function match(text, pattern, message) {
  if (typeof text !== 'string' || !pattern.test(text)) fail(message ?? `${show(text)} does not match ${pattern}`);
}

async function rejects(promise, check) {
  let error;
  try {
    await promise;
  } catch (err) {
    error = err;
  }
  if (error === undefined) fail('expected a rejection');
  if (check(error) !== true) fail('the rejection failed its check');
}

export default { AssertionError, fail, equal, deepEqual, ok, match, rejects };
