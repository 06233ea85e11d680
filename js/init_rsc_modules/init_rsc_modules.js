// Registries of loaded component modules and their server functions, the
// server-function wrappers whose calls give marked, cached promises, and
// builders of stub module texts.

// Built-ins as captured at start-up, out of reach of page code.
const I = globalThis.__kelp_intrinsics;

function ensure(name, make) {
  if (!globalThis[name]) globalThis[name] = make();
}

ensure("__rsc_modules", () => ({}));
ensure("__rsc_functions", () => ({}));
ensure("__rsc_exported_functions", () => ({}));
ensure("__rsc_resolved_promises", () => new Map());
ensure("__rsc_registered_functions", () => new Set());

function registerModule(...call) {
  let module;
  let key;
  if (call.length === 2 && typeof call[0] === "object") {
    [module, key] = call;
  } else if (call.length === 3) {
    const [name, mainExport, exportedFunctions] = call;
    key = name;
    module = { ...(exportedFunctions ?? {}) };
    if (mainExport) {
      module.default = mainExport;
      module[key] = mainExport;
    }
  } else {
    module = call[0] || {};
    key = call[1] || "unknown";
  }
  globalThis.__rsc_modules[key] = module;
  let exportCount = 0;
  if (module !== null && module !== undefined) {
    for (const name in module) {
      const value = module[name];
      if (typeof value !== "function") continue;
      globalThis.__rsc_functions[name] = value;
      globalThis.__rsc_exported_functions[name] = value;
      exportCount++;
    }
  }
  if (exportCount > 0) globalThis.wrapServerFunctions();
  return { success: true, exportCount };
}

function discoverModuleExports(code) {
  return [...String(code).matchAll(/export\s+(async\s+)?function\s+(\w+)/g)].map((m) => m[2]);
}

function getServerFunction(name) {
  const exported = globalThis.__rsc_exported_functions?.[name];
  if (typeof exported === "function") return exported;
  const registered = globalThis.__rsc_functions?.[name];
  return typeof registered === "function" ? registered : undefined;
}

// Base64 of the UTF-8 bytes, so any argument text gives an id.
function utf8Base64(text) {
  return globalThis.btoa(unescape(encodeURIComponent(text)));
}

// Throws for an argument list without a JSON text, before anything is called.
function serverFunctionIds(functionName, args) {
  const argsJson = I.stringify(args);
  const tag = utf8Base64(argsJson).replace(/[^A-Za-z0-9]/g, "").slice(0, 10);
  return { argsJson, cacheKey: `${functionName}_${argsJson}`, promiseId: `server_fn_${functionName}_${tag}` };
}

function markPromise(promise, functionName, args, ids) {
  promise.__rsc_function_name = functionName;
  promise.__rsc_function_args = args;
  promise.__rsc_cache_key = ids.cacheKey;
  promise.__rsc_promise_id = ids.promiseId;
  promise.toString = () => `ServerFunctionPromise(${functionName}(${ids.argsJson}))`;
  return promise;
}

// A promise whose value is known: `use` answers it without suspending.
function settledPromise(value) {
  const promise = I.resolve(value);
  promise.status = "fulfilled";
  promise.value = value;
  return promise;
}

function createServerFunctionPromise(functionName, args = []) {
  const ids = serverFunctionIds(functionName, args);
  const { cacheKey } = ids;

  const manager = globalThis.PromiseManager;
  if (manager && typeof manager.getFunction === "function") {
    const known = manager.getFunction(functionName, args);
    if (known !== undefined) return markPromise(settledPromise(known), functionName, args, ids);
  }
  if (globalThis.__rsc_resolved_promises?.has(cacheKey))
    return markPromise(settledPromise(globalThis.__rsc_resolved_promises.get(cacheKey)), functionName, args, ids);

  const fn = globalThis.getServerFunction(functionName);
  if (!fn) return Promise.reject(new Error(`Server function '${functionName}' not found`));
  const target = fn.__rsc_wrapped ? fn.__rsc_original : fn;
  let promise;
  try {
    const result = target(...args);
    promise = result != null && typeof result.then === "function" ? result : I.resolve(result);
  } catch (e) {
    promise = Promise.reject(e);
  }
  markPromise(promise, functionName, args, ids);
  I.then(
    I.resolve(promise),
    (value) => {
      globalThis.PromiseManager?.registerFunction?.(functionName, args, value);
      if (!globalThis.__rsc_resolved_promises) globalThis.__rsc_resolved_promises = new Map();
      globalThis.__rsc_resolved_promises.set(cacheKey, value);
    },
    () => {},
  );
  return promise;
}

function makeWrapper(name, original) {
  const wrapper = function (...args) {
    return globalThis.createServerFunctionPromise(name, args);
  };
  wrapper.__rsc_wrapped = true;
  wrapper.__rsc_original = original;
  wrapper.__rsc_function_name = name;
  return wrapper;
}

function wrapServerFunctions() {
  const slots = [];
  for (const registry of [globalThis.__rsc_functions, globalThis.__rsc_exported_functions]) {
    if (!registry) continue;
    for (const name of I.keys(registry)) {
      const fn = registry[name];
      if (typeof fn === "function" && !fn.__rsc_wrapped) I.push(slots, [registry, name, fn]);
    }
  }
  for (const [registry, name, fn] of slots) registry[name] = makeWrapper(name, fn);
}

// Names go into the texts as string literals and into the first comment line
// without line breaks, so no name can turn into code.
const literal = (name) => I.stringify(String(name));
const commentText = (name) => String(name).replace(/[\r\n\u2028\u2029]/g, " ");

function createDependencyStub(moduleName, originalPath) {
  return `
// Stub module for ${commentText(moduleName)} (dependency of ${commentText(originalPath)})
export const __isStub = true;
export const __stubFor = ${literal(moduleName)};
export const __dependencyOf = ${literal(originalPath)};
export default {};
`;
}

function createLoaderStub(componentId) {
  const id = literal(componentId);
  return `
// Auto-generated loader stub for ${commentText(componentId)}
if (typeof registerModule === 'function') {
  registerModule({}, ${id});
}
if (typeof globalThis.__rsc_functions === 'undefined') globalThis.__rsc_functions = {};
if (typeof globalThis.__rsc_modules === 'undefined') globalThis.__rsc_modules = {};
globalThis.__rsc_modules[${id}] = { __isLoaderStub: true, __awaitingRegistration: true };
export default { __isLoaderStub: true, __componentId: ${id}, __awaitingRegistration: true };
`;
}

function createInternalModuleStub(moduleName) {
  const name = literal(moduleName);
  return `
// Auto-generated stub for internal module: ${commentText(moduleName)}
export default { name: ${name}, isStub: true, isInternalModule: true };
export const __isStub = true;
export const __moduleName = ${name};
`;
}

function createComponentStub(componentName) {
  const name = literal(componentName);
  return `
// Auto-generated stub for component: ${commentText(componentName)}
const stub = { __isStub: true, __componentName: ${name}, __awaitingRegistration: true };
export default stub;
export function __kelp_register() {
  if (typeof registerModule === 'function') {
    registerModule(stub, ${name});
  }
  if (typeof globalThis.__rsc_functions === 'undefined') globalThis.__rsc_functions = {};
  if (typeof globalThis.__rsc_modules === 'undefined') globalThis.__rsc_modules = {};
  globalThis.__rsc_modules[${name}] = stub;
}
`;
}

Object.assign(globalThis, {
  registerModule,
  getServerFunction,
  createServerFunctionPromise,
  wrapServerFunctions,
  discoverModuleExports,
  createDependencyStub,
  createLoaderStub,
  createInternalModuleStub,
  createComponentStub,
});

globalThis.RscModuleManager = {
  register: registerModule,
  getFunction: getServerFunction,
  createPromise: createServerFunctionPromise,
  wrapFunctions: wrapServerFunctions,
  discoverExports: discoverModuleExports,
  stubs: {
    dependency: createDependencyStub,
    loader: createLoaderStub,
    internal: createInternalModuleStub,
    component: createComponentStub,
  },
};
