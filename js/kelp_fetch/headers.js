// Headers with the Fetch standard's guards and normalisation.
import { customInspect, inspectAs, isHttpToken } from "ext:kelp_web/infra.js";

export const kGuard = Symbol("guard");
const kList = Symbol("list");

const forbiddenResponse = new Set(["set-cookie", "set-cookie2"]);

function normalizeValue(v) {
  return String(v).replace(/^[\t\n\r ]+|[\t\n\r ]+$/g, "");
}

function validate(name, value) {
  if (!isHttpToken(name)) throw new TypeError(`Invalid header name: "${name}"`);
  if (/[\0\r\n]/.test(value)) throw new TypeError(`Invalid header value: "${value}"`);
}

export class Headers {
  constructor(init = undefined) {
    this[kList] = [];
    this[kGuard] = "none";
    if (init === undefined || init === null) return;
    if (typeof init !== "object") throw new TypeError("Headers init must be an object");
    if (init instanceof Headers) {
      for (const [n, v] of init[kList]) this.append(n, v);
    } else if (typeof init[Symbol.iterator] === "function") {
      for (const pair of init) {
        const p = [...pair];
        if (p.length !== 2) throw new TypeError("Header pairs must have exactly two items");
        this.append(p[0], p[1]);
      }
    } else {
      for (const key of Object.keys(init)) this.append(key, init[key]);
    }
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

  // Sorted by name, with set-cookie values kept apart.
  *entries() {
    const names = [...new Set(this[kList].map(([n]) => n))].sort();
    for (const n of names) {
      if (n === "set-cookie") {
        for (const v of this.getSetCookie()) yield [n, v];
      } else {
        yield [n, this.get(n)];
      }
    }
  }

  *keys() {
    for (const [k] of this.entries()) yield k;
  }

  *values() {
    for (const [, v] of this.entries()) yield v;
  }

  forEach(callback, thisArg = undefined) {
    for (const [k, v] of this.entries()) callback.call(thisArg, v, k, this);
  }

  [Symbol.iterator]() {
    return this.entries();
  }

  get [Symbol.toStringTag]() {
    return "Headers";
  }

  [customInspect]() {
    return inspectAs("Headers", Object.fromEntries(this.entries()));
  }
}

export function headerList(headers) {
  return headers[kList];
}

export function fillHeaders(headers, list) {
  for (const [n, v] of list) headers[kList].push([n.toLowerCase(), v]);
}
