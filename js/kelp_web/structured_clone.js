// Structured cloning over V8's serializer.
import { DOMException } from "ext:kelp_web/dom_exception.js";
import { cloneFormOf, cloneBlanks, reviveInto } from "ext:kelp_web/platform_object.js";

const ops = () => globalThis.Kelp.core.ops;

function platformName(object) {
  try {
    return object[Symbol.toStringTag] ?? object.constructor?.name ?? "Object";
  } catch {
    return "Object";
  }
}

// The serializer's hooks for platform objects.
function writeHost(object) {
  const form = cloneFormOf(object);
  if (form === undefined) {
    throw new DOMException(`${platformName(object)} object could not be cloned.`, "DataCloneError");
  }
  return form;
}

function reviveHost(object, form) {
  if (!reviveInto(object, form)) throw new DOMException("A platform object could not be read.", "DataCloneError");
}

ops().op_web_set_clone_hooks(writeHost, reviveHost, cloneBlanks);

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
