// Property descriptors for installing globals, and globalThis.kelp.

const core = globalThis.Kelp.core;

const ObjectProperties = {
  nonEnumerable: { writable: true, enumerable: false, configurable: true },
  readOnly: { writable: false, enumerable: false, configurable: true },
  writeable: { writable: true, enumerable: true, configurable: true },
  getterOnly: { enumerable: true, configurable: true },

  apply(value, kind) {
    return { value, ...this[kind] };
  },
};

export function nonEnumerable(value) {
  return ObjectProperties.apply(value, "nonEnumerable");
}

export function readOnly(value) {
  return ObjectProperties.apply(value, "readOnly");
}

export function writeable(value) {
  return ObjectProperties.apply(value, "writeable");
}

export function getterOnly(getter) {
  return {
    get: getter,
    set() {},
    ...ObjectProperties.getterOnly,
  };
}

export function applyToGlobal(properties) {
  Object.defineProperties(globalThis, properties);
}

export function applyToNamespace(properties) {
  Object.defineProperties(globalThis.Kelp, properties);
}

// Functions looked up by name; ops are looked up when called.
function registeredFunctions(opName) {
  return new Proxy({}, {
    get(_target, name) {
      return (...args) => core.ops[opName](name, args);
    },
  });
}

globalThis.kelp = {
  register_entrypoint(fn) {
    return core.ops.op_register_entrypoint(fn);
  },
  bail(message) {
    throw new Error(message);
  },
  functions: registeredFunctions("call_registered_function"),
  async_functions: registeredFunctions("call_registered_function_async"),
};
Object.freeze(globalThis.kelp);
