// Per-component bookkeeping of server functions, a cached executor, and a
// global `use` that answers known server-function results synchronously.

function ensure(name, make) {
  if (!globalThis[name]) globalThis[name] = make();
}

ensure("__resolved_server_functions", () => new Map());
ensure("__rsc_registered_functions", () => new Set());
ensure("__server_function_cache", () => new Map());

const currentComponent = () => globalThis.__current_rendering_component;

async function resolveServerFunctionsForComponent(componentId) {
  const component = componentId || currentComponent();
  const exported = globalThis.__rsc_exported_functions || {};
  let registered = 0;
  for (const name of Object.keys(exported)) {
    const fn = exported[name];
    if (typeof fn !== "function" || name === "default" || name.startsWith("__kelp_")) continue;
    globalThis.__rsc_registered_functions.add(name);
    if (component) globalThis.__server_function_cache.set(`${component}.${name}`, fn);
    registered++;
  }
  return {
    success: true,
    registered,
    component: component || undefined,
    functions: [...globalThis.__rsc_registered_functions],
  };
}

function signatureOf(functionName, args) {
  return globalThis.PromiseManager?.createSignature?.(functionName, args) ?? null;
}

async function executeServerFunction(functionName, args = [], options = {}) {
  const { componentId, useCache = true } = options;
  const manager = globalThis.PromiseManager;
  if (useCache) {
    const known = manager?.getFunction?.(functionName, args);
    if (known !== undefined) return known;
    const signature = componentId ? signatureOf(functionName, args) : null;
    if (signature !== null && globalThis.__resolved_server_functions.has(signature))
      return globalThis.__resolved_server_functions.get(signature);
  }
  let fn;
  if (typeof globalThis.RscModuleManager?.getFunction === "function") fn = globalThis.RscModuleManager.getFunction(functionName);
  else if (typeof globalThis.getServerFunction === "function") fn = globalThis.getServerFunction(functionName);
  if (!fn) throw new Error(`Server function '${functionName}' not found`);
  const result = await fn(...args);
  if (useCache) {
    manager?.registerFunction?.(functionName, args, result);
    const signature = componentId ? signatureOf(functionName, args) : null;
    if (signature !== null) globalThis.__resolved_server_functions.set(signature, result);
  }
  return result;
}

function createEnhancedServerFunctionPromise(functionName, args = [], options = {}) {
  const modules = globalThis.RscModuleManager;
  if (modules && typeof modules.createPromise === "function") {
    const promise = modules.createPromise(functionName, args);
    if (options.componentId) promise.__rsc_component_id = options.componentId;
    return promise;
  }
  return executeServerFunction(functionName, args, options);
}

function getRegisteredServerFunctions(componentId) {
  if (!componentId) return [...(globalThis.__rsc_registered_functions ?? [])];
  const prefix = `${componentId}.`;
  const names = [];
  for (const key of globalThis.__server_function_cache.keys())
    if (key.startsWith(prefix)) names.push(key.slice(prefix.length));
  return names;
}

function isServerFunctionRegistered(functionName, componentId) {
  if (componentId) return globalThis.__server_function_cache.has(`${componentId}.${functionName}`);
  return globalThis.__rsc_registered_functions?.has(functionName) ?? false;
}

function clearServerFunctionCache(componentId) {
  if (componentId) {
    const prefix = `${componentId}.`;
    for (const key of [...globalThis.__server_function_cache.keys()])
      if (key.startsWith(prefix)) globalThis.__server_function_cache.delete(key);
    globalThis.PromiseManager?.clear?.(componentId);
    return;
  }
  globalThis.__resolved_server_functions.clear();
  globalThis.__server_function_cache.clear();
  globalThis.__rsc_registered_functions?.clear();
  globalThis.PromiseManager?.clearAll?.();
}

// Server-function results are kept for one render only: the render's
// environment set-up calls this before the component runs.
function clearServerFunctionResults() {
  globalThis.__resolved_server_functions.clear();
  globalThis.__function_signatures_to_values?.clear();
  globalThis.__function_name_to_value?.clear();
  globalThis.__rsc_resolved_promises?.clear();
}

const CONTEXT = Symbol.for("react.context");

function enhanceReactUseForServerFunctions() {
  const previous = typeof globalThis.use === "function" ? globalThis.use : null;
  globalThis.use = function use(resource) {
    if (resource != null && typeof resource.then === "function") {
      if (resource.status === "fulfilled") return resource.value;
      if (resource.status === "rejected") throw resource.reason;
      const name = resource.__rsc_function_name;
      if (name) {
        const args = resource.__rsc_function_args || [];
        const known = globalThis.PromiseManager?.getFunction?.(name, args);
        if (known !== undefined) return known;
        const signature = signatureOf(name, args);
        if (signature !== null && globalThis.__resolved_server_functions?.has(signature))
          return globalThis.__resolved_server_functions.get(signature);
      }
      throw resource;
    }
    if (resource != null && resource.$$typeof === CONTEXT) return resource._currentValue;
    if (previous) return previous(resource);
    throw new Error("use() can only be called with promises or context objects");
  };
  return { success: true, enhanced: true, hasOriginal: previous !== null };
}

Object.assign(globalThis, {
  resolveServerFunctionsForComponent,
  executeServerFunction,
  createEnhancedServerFunctionPromise,
  getRegisteredServerFunctions,
  isServerFunctionRegistered,
  clearServerFunctionCache,
  enhanceReactUseForServerFunctions,
  __clearServerFunctionResults: clearServerFunctionResults,
});

globalThis.ServerFunctions = {
  resolve: resolveServerFunctionsForComponent,
  execute: executeServerFunction,
  createPromise: createEnhancedServerFunctionPromise,
  getRegistered: getRegisteredServerFunctions,
  isRegistered: isServerFunctionRegistered,
  clear: clearServerFunctionCache,
  enhanceUse: enhanceReactUseForServerFunctions,
};

enhanceReactUseForServerFunctions();
