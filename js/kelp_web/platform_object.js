// The base of the platform's interfaces. Their instances are host objects to
// the structured serializer: the interfaces registered here clone as
// themselves, every other one is refused with a DataCloneError.
export const PlatformObject = globalThis.Kelp.core.ops.op_web_platform_object_base();

const kCloneTag = Symbol("cloneTag");
const registry = new Map(); // tag -> { write, revive }
// tag -> an instance of the class whose constructor never ran; the
// serializer copies it while reading, which runs no JavaScript.
export const cloneBlanks = Object.create(null);

// `write(object)` answers cloneable data of an instance of `cls`;
// `revive(object, data)` gives that state to a copy of the blank instance.
export function serializable(cls, tag, write, revive) {
  Object.defineProperty(cls.prototype, kCloneTag, { value: tag });
  registry.set(tag, { write, revive });
  cloneBlanks[tag] = Reflect.construct(PlatformObject, [], cls);
}

// The form [tag, data] of a registered platform object, or undefined.
export function cloneFormOf(object) {
  const tag = object[kCloneTag];
  const entry = registry.get(tag);
  return entry === undefined ? undefined : [tag, entry.write(object)];
}

export function reviveInto(object, form) {
  const entry = Array.isArray(form) ? registry.get(form[0]) : undefined;
  if (entry === undefined) return false;
  entry.revive(object, form[1]);
  return true;
}
