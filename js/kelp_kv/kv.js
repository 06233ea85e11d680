// The key-value store is not available yet.
import { unsupportedClass, unsupportedFunction } from "ext:kelp_web/not_supported.js";

export const openKv = unsupportedFunction("Kelp.openKv");
export const AtomicOperation = unsupportedClass("AtomicOperation");
export const KvListIterator = unsupportedClass("KvListIterator");

// An unsigned 64-bit integer value for the key-value store.
export class KvU64 {
  #value;
  constructor(value) {
    if (typeof value !== "bigint") throw new TypeError("value must be a bigint");
    if (value < 0n) throw new RangeError("value must be a positive bigint");
    if (value > 0xffffffffffffffffn) throw new RangeError("value must fit in a 64-bit unsigned integer");
    this.#value = value;
    Object.freeze(this);
  }
  get value() {
    return this.#value;
  }
  valueOf() {
    return this.#value;
  }
  toString() {
    return this.#value.toString();
  }
  get [Symbol.toStringTag]() {
    return "Kelp.KvU64";
  }
}
