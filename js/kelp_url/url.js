// URL and URLSearchParams with WHATWG semantics, from the bundled library.
// URL is a platform object (so structured cloning refuses it) wrapping the
// library's URL, whose members it forwards.
import { URL as LibraryURL, URLSearchParams } from "ext:kelp_url/vendor_url.js";
import { PlatformObject } from "ext:kelp_web/platform_object.js";

export { URLSearchParams };

export class URL extends PlatformObject {
  #url;

  constructor(url, base = undefined) {
    super();
    this.#url = arguments.length === 0 ? new LibraryURL() : new LibraryURL(url, base);
  }

  static #inner(object) {
    if (object === null || typeof object !== "object" || !(#url in object)) throw new TypeError("Illegal invocation");
    return object.#url;
  }

  static canParse(...args) {
    return LibraryURL.canParse(...args);
  }

  static parse(url, base = undefined) {
    if (arguments.length === 0) return LibraryURL.parse();
    try {
      return new URL(url, base);
    } catch {
      return null;
    }
  }

  static {
    const inner = (object) => URL.#inner(object);
    for (const key of Reflect.ownKeys(LibraryURL.prototype)) {
      if (key === "constructor") continue;
      const desc = Reflect.getOwnPropertyDescriptor(LibraryURL.prototype, key);
      const out = { enumerable: desc.enumerable, configurable: true };
      if (typeof desc.value === "function") {
        const method = desc.value;
        out.writable = true;
        out.value = { [method.name]: function (...args) { return method.apply(inner(this), args); } }[method.name];
      } else if ("value" in desc) {
        out.writable = desc.writable;
        out.value = desc.value;
      } else {
        const { get, set } = desc;
        if (get) out.get = { [get.name]: function () { return get.call(inner(this)); } }[get.name];
        if (set) out.set = { [set.name]: function (value) { set.call(inner(this), value); } }[set.name];
      }
      Object.defineProperty(URL.prototype, key, out);
    }
  }
}
for (const name of ["canParse", "parse"]) Object.defineProperty(URL, name, { enumerable: true });

// Shown by their parts rather than the library's internal slots.
const customInspect = Symbol.for("Kelp.customInspect");
const named = (name, fields) => Object.assign(new ({ [name]: class {} }[name])(), fields);

Object.defineProperty(URL.prototype, customInspect, {
  value() {
    const fields = {};
    for (const k of ["href", "origin", "protocol", "username", "password", "host", "hostname", "port", "pathname",
      "hash", "search"]) fields[k] = this[k];
    return named("URL", fields);
  },
  configurable: true,
});

Object.defineProperty(URLSearchParams.prototype, customInspect, {
  value() {
    return named("URLSearchParams", Object.fromEntries(this));
  },
  configurable: true,
});
