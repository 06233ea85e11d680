// The base of the platform's interfaces. Their instances are host objects to
// the structured serializer: the interfaces registered here clone as
// themselves, every other one is refused with a DataCloneError.
const HostObject = globalThis.Kelp.core.ops.op_web_platform_object_base();

// An object the serializer made while reading, which the next construction
// of a platform object takes as its instance.
let adopting = null;

export class PlatformObject {
  constructor() {
    if (adopting !== null) {
      const object = adopting;
      adopting = null;
      return object;
    }
    return Reflect.construct(HostObject, [], new.target);
  }
}

const kCloneTag = Symbol("cloneTag");
const registry = new Map(); // tag -> { write, read }
// tag -> prototype, read by the serializer without running JavaScript.
export const clonePrototypes = Object.create(null);

// `write(object)` answers cloneable data of an instance of `cls`;
// `read(data)` constructs the copy from it.
export function serializable(cls, tag, write, read) {
  Object.defineProperty(cls.prototype, kCloneTag, { value: tag });
  registry.set(tag, { write, read });
  clonePrototypes[tag] = cls.prototype;
}

// The form [tag, data] of a registered platform object, or undefined.
export function cloneFormOf(object) {
  const tag = object[kCloneTag];
  const entry = registry.get(tag);
  return entry === undefined ? undefined : [tag, entry.write(object)];
}

// Constructs the copy described by `form` into `object`.
export function reviveInto(object, form) {
  const entry = Array.isArray(form) ? registry.get(form[0]) : undefined;
  if (entry === undefined) return false;
  adopting = object;
  try {
    return entry.read(form[1]) === object;
  } finally {
    adopting = null;
  }
}
