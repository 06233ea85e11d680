// Structured cloning over V8's serializer.
import { DOMException } from "ext:kelp_web/dom_exception.js";

const ops = () => globalThis.Kelp.core.ops;

// V8's serializer reports uncloneable values as plain Errors.
function rethrow(err) {
  if ((err?.name === "DataCloneError" || (err?.constructor === Error && /(could not|cannot) be cloned/.test(err.message))) &&
      !(err instanceof DOMException)) {
    throw new DOMException(err.message, "DataCloneError");
  }
  throw err;
}

// Clones `value`; the ArrayBuffers in `transfer` move to the clone and are
// detached here.
export function structuredCloneValue(value, transfer = []) {
  for (const t of transfer) {
    if (!(t instanceof ArrayBuffer)) {
      throw new DOMException("Only ArrayBuffers can be transferred", "DataCloneError");
    }
  }
  if (new Set(transfer).size !== transfer.length) {
    throw new DOMException("An ArrayBuffer is transferred twice", "DataCloneError");
  }
  try {
    return ops().op_web_structured_clone(value, transfer);
  } catch (err) {
    rethrow(err);
  }
}

export function serialize(value) {
  try {
    return ops().op_web_serialize(value);
  } catch (err) {
    rethrow(err);
  }
}

export function deserialize(bytes) {
  return ops().op_web_deserialize(bytes);
}

export function structuredClone(value, options = undefined) {
  if (arguments.length === 0) throw new TypeError("structuredClone requires 1 argument");
  return structuredCloneValue(value, options?.transfer ? [...options.transfer] : []);
}
