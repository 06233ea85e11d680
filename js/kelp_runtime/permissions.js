// The permissions API. Every permission is granted in this runtime.
import { EventTarget, defineEventHandler } from "ext:kelp_web/events.js";

const kCreate = Symbol("create");
const names = new Set(["read", "write", "net", "env", "sys", "run", "ffi", "import"]);

function check(desc) {
  if (desc === null || typeof desc !== "object") throw new TypeError("The provided value is not of type 'object'.");
  if (!names.has(desc.name)) {
    throw new TypeError(`The provided value "${desc.name}" is not a valid permission name.`);
  }
}

export class PermissionStatus extends EventTarget {
  #state;
  constructor(key = undefined, state = "granted") {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
    super();
    this.#state = state;
  }
  get state() {
    return this.#state;
  }
  get partial() {
    return false;
  }
  get [Symbol.toStringTag]() {
    return "PermissionStatus";
  }
}
defineEventHandler(PermissionStatus.prototype, "change");

export class Permissions {
  constructor(key = undefined) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
  }
  querySync(desc) {
    check(desc);
    return new PermissionStatus(kCreate);
  }
  query(desc) {
    try {
      return Promise.resolve(this.querySync(desc));
    } catch (err) {
      return Promise.reject(err);
    }
  }
  requestSync(desc) {
    return this.querySync(desc);
  }
  request(desc) {
    return this.query(desc);
  }
  revokeSync(desc) {
    return this.querySync(desc);
  }
  revoke(desc) {
    return this.query(desc);
  }
  get [Symbol.toStringTag]() {
    return "Permissions";
  }
}

export const permissions = new Permissions(kCreate);
