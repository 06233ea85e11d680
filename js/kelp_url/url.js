// URL and URLSearchParams with WHATWG semantics, from the bundled library.
import { URL, URLSearchParams } from "ext:kelp_url/vendor_url.js";

export { URL, URLSearchParams };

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
