// The JavaScript half of Kelp.core, run once per runtime before any
// extension. Returns the helpers the native side calls.
(function bootstrap(core) {
  "use strict";

  const errorClasses = new Map();
  const errorBuilders = new Map();
  const builtinClasses = new Map(
    [Error, TypeError, RangeError, SyntaxError, ReferenceError, URIError, EvalError].map((c) => [c.name, c]));
  // Op errors of a class nobody registered still carry the class name.
  const namedClasses = new Map();

  core.registerErrorClass = function registerErrorClass(name, ctor) {
    if (typeof ctor !== "function") throw new TypeError("error class must be a constructor");
    errorClasses.set(String(name), ctor);
  };

  core.registerErrorBuilder = function registerErrorBuilder(name, builder) {
    if (typeof builder !== "function") throw new TypeError("error builder must be a function");
    errorBuilders.set(String(name), builder);
  };

  function namedClass(name) {
    let cls = namedClasses.get(name);
    if (cls === undefined) {
      cls = class extends Error {};
      Object.defineProperty(cls, "name", { value: name });
      Object.defineProperty(cls.prototype, "name", {
        value: name, writable: true, enumerable: false, configurable: true,
      });
      namedClasses.set(name, cls);
    }
    return cls;
  }

  function buildError(className, message) {
    const builder = errorBuilders.get(className);
    if (builder !== undefined) return builder(message);
    const Ctor = errorClasses.get(className) ?? builtinClasses.get(className) ?? namedClass(className);
    return new Ctor(message);
  }

  // Taken now: page code that replaces Promise.prototype.then must not break
  // every later import().
  const then = Promise.prototype.then;
  const apply = Reflect.apply;
  function thenNamespace(promise, namespace) {
    return apply(then, promise, [() => namespace]);
  }

  return { buildError, thenNamespace };
})
