'use strict';
// Random JavaScript values of every kind for the surface fuzz, drawn from a seeded generator so
// that a run can be replayed. Every generator builds fresh values: some of them (detached buffers,
// shrunk resizable buffers) are spoilt on purpose.

const numberEdges = [
  -1, 0, -0, 1, 2, 3, 7, 8, 10, 31, 32, 33, 90, 255, 256, 257, 65535, 65536,
  2 ** 31 - 1, 2 ** 31, -(2 ** 31), -(2 ** 31) - 1, 2 ** 32 - 1, 2 ** 32, 2 ** 32 + 1, 2 ** 32 + 10,
  2 ** 53, -(2 ** 53), 2 ** 53 + 2, 2 ** 63, -(2 ** 63), 2 ** 64, -(2 ** 64),
  NaN, Infinity, -Infinity, 0.5, 1.5, -0.5, -1.5, 31.999, 32.5, 255.5, 4294967295.5,
  Number.MAX_VALUE, -Number.MAX_VALUE, Number.MIN_VALUE, Number.EPSILON, Number.MAX_SAFE_INTEGER,
];

const typedArrayKinds = [
  Int8Array, Uint8Array, Uint8ClampedArray, Int16Array, Uint16Array, Int32Array, Uint32Array,
  Float32Array, Float64Array, BigInt64Array, BigUint64Array,
];

// A subclass of each kind: the host sees the kind of the base class.
const subclassOf = new Map(typedArrayKinds.map((Kind) => [Kind, class extends Kind {}]));

const hasResizable = (() => {
  try {
    return new ArrayBuffer(1, { maxByteLength: 2 }).resizable === true;
  } catch {
    return false;
  }
})();
const hasGrowableShared = (() => {
  try {
    return new SharedArrayBuffer(1, { maxByteLength: 2 }).growable === true;
  } catch {
    return false;
  }
})();

function detach(buffer) {
  structuredClone(buffer, { transfer: [buffer] });
}

function isDetached(buffer) {
  if (buffer instanceof SharedArrayBuffer) return false;
  try {
    new Uint8Array(buffer, 0, 0);
    return false;
  } catch {
    return true;
  }
}

// The bytes a typed array covers now (none when its buffer is detached or it is out of bounds).
function bytesOf(view) {
  if (view.byteLength === 0 || isDetached(view.buffer)) return Buffer.alloc(0);
  return Buffer.from(new Uint8Array(view.buffer, view.byteOffset, view.byteLength));
}

class Gen {
  constructor(next) {
    this.next = next;
  }
  int(lo, hi) {
    return lo + Math.floor(this.next() * (hi - lo + 1));
  }
  bool(p = 0.5) {
    return this.next() < p;
  }
  pick(list) {
    return list[Math.floor(this.next() * list.length)];
  }
  // Picks by weight from [[weight, () => value], ...].
  weighted(choices) {
    let total = 0;
    for (const [w] of choices) total += w;
    let x = this.next() * total;
    for (const [w, f] of choices) {
      x -= w;
      if (x < 0) return f();
    }
    return choices[choices.length - 1][1]();
  }

  number() {
    return this.weighted([
      [4, () => this.pick(numberEdges)],
      [2, () => this.int(0, 300)],
      [1, () => this.int(-(2 ** 31), 2 ** 32)],
      [1, () => (this.next() - 0.5) * 2 ** this.int(0, 70)],
    ]);
  }

  // Lengths near the interesting ones: empty, one, the seed length and its neighbours.
  length(max) {
    return this.weighted([
      [2, () => this.pick([0, 1, 2, 31, 32, 33].filter((n) => n <= max))],
      [3, () => this.int(0, Math.min(max, 16))],
      [1, () => this.int(0, max)],
    ]);
  }

  // Elements drawn from 0..max.
  fill(array, max) {
    const big = array instanceof BigInt64Array || array instanceof BigUint64Array;
    for (let i = 0; i < array.length; i++) {
      const v = this.int(0, max);
      array[i] = big ? BigInt(v) : v;
    }
    return array;
  }

  // A typed array of this kind and length, elements in 0..max, in one of the layouts a caller can
  // produce.
  typedArray(Kind, length, max = 2 ** 32 - 1) {
    const bytes = length * Kind.BYTES_PER_ELEMENT;
    const layout = this.weighted([
      [8, () => 'plain'],
      [2, () => 'offset'],
      [1, () => 'shared'],
      [0.5, () => 'detached'],
      [hasResizable ? 1 : 0, () => 'resizable'],
      [hasResizable ? 1 : 0, () => 'tracking'],
      [hasResizable ? 0.5 : 0, () => 'shrunk'],
      [hasGrowableShared ? 1 : 0, () => 'growable'],
      [Kind === Uint8Array ? 1 : 0, () => 'buffer'],
      [1, () => 'subclass'],
    ]);
    let a;
    switch (layout) {
      case 'plain':
        a = new Kind(length);
        break;
      case 'offset': {
        // A view into the middle of a larger buffer.
        const before = this.int(0, 8);
        const whole = new Kind(length + before + this.int(0, 8));
        a = whole.subarray(before, before + length);
        break;
      }
      case 'shared':
        a = new Kind(new SharedArrayBuffer(bytes));
        break;
      case 'detached':
        a = new Kind(length);
        detach(a.buffer);
        return a;
      case 'resizable':
        a = new Kind(new ArrayBuffer(bytes, { maxByteLength: bytes + 64 }), 0, length);
        break;
      case 'tracking':
        a = new Kind(new ArrayBuffer(bytes, { maxByteLength: bytes + 64 }));
        break;
      case 'shrunk': {
        // Fixed-length view over a buffer that then shrank below it: out of bounds.
        const ab = new ArrayBuffer(bytes + Kind.BYTES_PER_ELEMENT, { maxByteLength: bytes + 64 });
        a = new Kind(ab, Kind.BYTES_PER_ELEMENT, length);
        this.fill(a, max);
        ab.resize(this.int(0, bytes));
        return a;
      }
      case 'growable':
        a = new Kind(new SharedArrayBuffer(bytes, { maxByteLength: bytes + 64 }));
        break;
      case 'buffer':
        a = Buffer.alloc(length);
        break;
      default:
        a = new (subclassOf.get(Kind))(length);
    }
    return this.fill(a, max);
  }

  anyTypedArray(maxLength = 64) {
    return this.typedArray(this.pick(typedArrayKinds), this.length(maxLength), this.bool() ? 255 : 2 ** 32 - 1);
  }

  // Any value at all, of any kind.
  any() {
    return this.weighted([
      [5, () => this.number()],
      [4, () => this.anyTypedArray()],
      [1, () => this.pick([undefined, null, true, false])],
      [1, () => this.pick(['', '1', '32', 'abc', 'x'.repeat(this.int(0, 100))])],
      [1, () => Symbol(this.pick(['', 'seed']))],
      [1, () => this.pick([0n, 1n, 2n, -1n, 2n ** 32n, 2n ** 64n, -(2n ** 63n)])],
      [3, () => this.object()],
    ]);
  }

  object() {
    return this.weighted([
      [2, () => ({})],
      [1, () => ({ length: 32, byteLength: 32, 0: 1 })],
      [2, () => Array.from({ length: this.int(0, 40) }, () => this.int(0, 255))],
      [1, () => new Number(this.number())],
      [1, () => new String('32')],
      [1, () => ({ valueOf: () => 32, [Symbol.toPrimitive]: () => 32 })],
      [1, () => ({ get valueOf() { throw new Error('valueOf read'); } })],
      [1, () => function f() {}],
      [1, () => class K {}],
      [1, () => () => 32],
      [1, () => Object.create(null)],
      [1, () => new Proxy({}, {})],
      [1, () => new Proxy(new Uint8Array(32), {})],
      [1, () => new Proxy(new Uint32Array(8), { get: () => { throw new Error('proxy trap'); } })],
      [1, () => {
        const { proxy, revoke } = Proxy.revocable({}, {});
        revoke();
        return proxy;
      }],
      [1, () => new ArrayBuffer(this.length(64))],
      [1, () => new SharedArrayBuffer(this.length(64))],
      [1, () => new DataView(new ArrayBuffer(this.length(64)))],
      [1, () => {
        const ab = new ArrayBuffer(32);
        detach(ab);
        return ab;
      }],
      [1, () => this.pick([new Date(0), /x/, new Map(), new Set(), new WeakMap(), Promise.resolve(32), new Error('x'), globalThis])],
    ]);
  }
}

// A copy of a typed array's elements as they are now (none when detached or out of bounds).
function elements(view) {
  const bytes = bytesOf(view);
  const copy = new Uint8Array(bytes.length);
  copy.set(bytes);
  const Kind = typedArrayKinds.find((K) => view instanceof K);
  if (!Kind) return copy;  // a DataView
  return new Kind(copy.buffer, 0, bytes.length / view.BYTES_PER_ELEMENT);
}

// Spoils a typed array the way a careless caller may while a background call runs: detaches its
// buffer, shrinks it, or rewrites it.
function spoil(g, view) {
  const b = view.buffer;
  if (!(b instanceof SharedArrayBuffer) && !isDetached(b) && g.bool()) return detach(b);
  if (b.resizable && g.bool()) return b.resize(0);
  if (view.byteLength) new Uint8Array(b, view.byteOffset, view.byteLength).fill(0xab);
}

// A short description of a value, for traces and failure reports.
function describe(v) {
  try {
    return describeValue(v);
  } catch {
    return '[object (revoked or throwing proxy)]';
  }
}

function describeValue(v) {
  if (typeof v === 'bigint') return `${v}n`;
  if (typeof v === 'symbol') return v.toString();
  if (typeof v === 'string') return JSON.stringify(v.length > 20 ? `${v.slice(0, 20)}...` : v);
  if (typeof v === 'number') return Object.is(v, -0) ? '-0' : String(v);
  if (typeof v === 'function') return `function ${v.name || '(anonymous)'}`;
  if (v === null || typeof v !== 'object') return String(v);
  if (ArrayBuffer.isView(v) && !(v instanceof DataView)) {
    const b = v.buffer;
    const traits = [];
    if (b instanceof SharedArrayBuffer) traits.push(b.growable ? 'growable shared' : 'shared');
    if (b.resizable) traits.push('resizable');
    if (isDetached(b)) traits.push('detached');
    else if (v.length === 0 && b.byteLength > 0) traits.push(`out of bounds of ${b.byteLength} bytes`);
    if (v.byteOffset) traits.push(`offset ${v.byteOffset}`);
    const head = v.length ? Array.from(v.subarray(0, 4), String).join(',') : '';
    return `${v.constructor.name}(${v.length})[${head}${v.length > 4 ? ',...' : ''}]${traits.length ? ` {${traits.join(', ')}}` : ''}`;
  }
  if (Array.isArray(v)) return `Array(${v.length})`;
  return Object.prototype.toString.call(v);
}

module.exports = { Gen, describe, bytesOf, elements, isDetached, spoil, typedArrayKinds, numberEdges, hasResizable, hasGrowableShared };
