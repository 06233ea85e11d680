// Headers with the Fetch standard's guards and normalisation.
import { customInspect, inspectAs, isHttpToken } from "ext:kelp_web/infra.js";
import { PlatformObject } from "ext:kelp_web/platform_object.js";

export const kGuard = Symbol("guard");
const kList = Symbol("list");

const forbiddenResponse = new Set(["set-cookie", "set-cookie2"]);

// A ByteString with HTTP whitespace trimmed; characters above U+00FF are
// refused rather than sent as UTF-8.
function normalizeValue(v) {
  const s = String(v);
  if (/[^\x00-\xff]/.test(s)) throw new TypeError(`Invalid header value: "${s}" is not a byte string`);
  return s.replace(/^[\t\n\r ]+|[\t\n\r ]+$/g, "");
}

function validate(name, value) {
  if (!isHttpToken(name)) throw new TypeError(`Invalid header name: "${name}"`);
  if (/[\0\r\n]/.test(value)) throw new TypeError(`Invalid header value: "${value}"`);
}

function fillFromInit(headers, init) {
  if (init === null || (typeof init !== "object" && typeof init !== "function")) {
    throw new TypeError("Headers init must be a sequence of pairs or a record");
  }
  const method = init[Symbol.iterator];
  if (method !== undefined && method !== null) {
    if (typeof method !== "function") throw new TypeError("Headers init has a non-callable iterator");
    for (const pair of { [Symbol.iterator]: () => method.call(init) }) {
      if (pair === null || typeof pair !== "object") throw new TypeError("Header pairs must be sequences");
      const p = [...pair];
      if (p.length !== 2) throw new TypeError("Header pairs must have exactly two items");
      headers.append(p[0], p[1]);
    }
    return;
  }
  for (const key of Reflect.ownKeys(init)) {
    const desc = Reflect.getOwnPropertyDescriptor(init, key);
    if (desc === undefined || !desc.enumerable) continue;
    if (typeof key === "symbol") throw new TypeError("Header names must be strings");
    headers.append(key, init[key]);
  }
}

export class Headers extends PlatformObject {
  constructor(init = undefined) {
    super();
    this[kList] = [];
    this[kGuard] = "none";
    if (init !== undefined) fillFromInit(this, init);
  }

  #check(name) {
    if (this[kGuard] === "immutable") throw new TypeError("Headers are immutable");
    return this[kGuard] === "response" && forbiddenResponse.has(name) ? false : true;
  }

  append(name, value) {
    name = String(name);
    value = normalizeValue(value);
    validate(name, value);
    if (!this.#check(name.toLowerCase())) return;
    this[kList].push([name.toLowerCase(), value]);
  }

  delete(name) {
    name = String(name);
    if (!isHttpToken(name)) throw new TypeError(`Invalid header name: "${name}"`);
    if (!this.#check(name.toLowerCase())) return;
    const lower = name.toLowerCase();
    this[kList] = this[kList].filter(([n]) => n !== lower);
  }

  get(name) {
    name = String(name);
    if (!isHttpToken(name)) throw new TypeError(`Invalid header name: "${name}"`);
    const lower = name.toLowerCase();
    const values = this[kList].filter(([n]) => n === lower).map(([, v]) => v);
    return values.length === 0 ? null : values.join(", ");
  }

  getSetCookie() {
    return this[kList].filter(([n]) => n === "set-cookie").map(([, v]) => v);
  }

  has(name) {
    name = String(name);
    if (!isHttpToken(name)) throw new TypeError(`Invalid header name: "${name}"`);
    const lower = name.toLowerCase();
    return this[kList].some(([n]) => n === lower);
  }

  set(name, value) {
    name = String(name);
    value = normalizeValue(value);
    validate(name, value);
    const lower = name.toLowerCase();
    if (!this.#check(lower)) return;
    const i = this[kList].findIndex(([n]) => n === lower);
    if (i === -1) {
      this[kList].push([lower, value]);
    } else {
      this[kList][i] = [lower, value];
      this[kList] = this[kList].filter(([n], j) => n !== lower || j === i);
    }
  }

  entries() {
    return newIterator(this, "entries");
  }

  keys() {
    return newIterator(this, "keys");
  }

  values() {
    return newIterator(this, "values");
  }

  // Live: each step reads the headers as they are then.
  forEach(callback, thisArg = undefined) {
    if (typeof callback !== "function") throw new TypeError("forEach requires a function");
    for (let i = 0; ; i++) {
      const pairs = sortedPairs(this);
      if (i >= pairs.length) return;
      callback.call(thisArg, pairs[i][1], pairs[i][0], this);
    }
  }

  get [Symbol.toStringTag]() {
    return "Headers";
  }

  [customInspect]() {
    return inspectAs("Headers", Object.fromEntries(this.entries()));
  }
}
Headers.prototype[Symbol.iterator] = Headers.prototype.entries;
Object.defineProperty(Headers.prototype, Symbol.iterator, { enumerable: false });

const kSorted = Symbol("sorted");

// The name-value pairs sorted by name, values of one name combined except
// set-cookie's. Kept until the list changes: every change appends to it or
// replaces it.
function sortedPairs(headers) {
  const list = headers[kList];
  const cached = headers[kSorted];
  if (cached !== undefined && cached.list === list && cached.length === list.length) return cached.pairs;
  const names = [...new Set(list.map(([n]) => n))].sort();
  const out = [];
  for (const n of names) {
    if (n === "set-cookie") {
      for (const [m, v] of list) if (m === n) out.push([n, v]);
    } else {
      out.push([n, list.filter(([m]) => m === n).map(([, v]) => v).join(", ")]);
    }
  }
  headers[kSorted] = { list, length: list.length, pairs: out };
  return out;
}

const kTarget = Symbol("target");
const kKind = Symbol("kind");
const kIndex = Symbol("index");

const HeadersIteratorPrototype = Object.create(Object.getPrototypeOf(Object.getPrototypeOf([][Symbol.iterator]())), {
  next: {
    value: function next() {
      if (this === null || typeof this !== "object" || !(kTarget in this)) {
        throw new TypeError("next called on an object that is not a Headers iterator");
      }
      const pairs = sortedPairs(this[kTarget]);
      const i = this[kIndex];
      if (i >= pairs.length) return { value: undefined, done: true };
      this[kIndex] = i + 1;
      const [name, value] = pairs[i];
      const kind = this[kKind];
      return { value: kind === "keys" ? name : kind === "values" ? value : [name, value], done: false };
    },
    writable: true,
    enumerable: true,
    configurable: true,
  },
  [Symbol.toStringTag]: { value: "Headers Iterator", configurable: true },
});

function newIterator(headers, kind) {
  if (headers === null || typeof headers !== "object" || !(kList in headers)) throw new TypeError("Illegal invocation");
  const it = Object.create(HeadersIteratorPrototype);
  it[kTarget] = headers;
  it[kKind] = kind;
  it[kIndex] = 0;
  return it;
}

export function headerList(headers) {
  return headers[kList];
}

export function fillHeaders(headers, list) {
  for (const [n, v] of list) headers[kList].push([n.toLowerCase(), v]);
}
