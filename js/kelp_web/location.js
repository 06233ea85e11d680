// The page location, given by the runtime's base URL when there is one.
import { DOMException } from "ext:kelp_web/dom_exception.js";
const kCreate = Symbol("create");

// Set from the runtime's base URL on first use.
let locationUrl;

function currentUrl() {
  if (locationUrl === undefined) {
    const href = globalThis.Kelp.core.ops.op_web_location();
    locationUrl = href === null ? null : new URL(href);
  }
  return locationUrl;
}

export class Location {
  constructor(key = undefined) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
  }
  get [Symbol.toStringTag]() {
    return "Location";
  }
}

for (const prop of ["hash", "host", "hostname", "href", "origin", "pathname", "port", "protocol", "search"]) {
  Object.defineProperty(Location.prototype, prop, {
    get() {
      return currentUrl()[prop];
    },
    set() {
      throw new DOMException(`Cannot set "location.${prop}".`, "NotSupportedError");
    },
    enumerable: true,
    configurable: true,
  });
}
Location.prototype.toString = function toString() {
  return currentUrl().href;
};

const location = new Location(kCreate);

export function setLocationHref(href) {
  locationUrl = new URL(href);
}

export function getLocation() {
  return currentUrl() === null ? undefined : location;
}

// The global `location` accessor: a ReferenceError until a base URL is set.
export const locationDescriptor = {
  get() {
    if (currentUrl() === null) throw new ReferenceError("Access to \"location\", run again with a base URL set.");
    return location;
  },
  set() {
    throw new DOMException("Cannot set \"location\".", "NotSupportedError");
  },
  enumerable: true,
  configurable: true,
};
