// Caches of what promises and server functions resolved to, the record of
// failed promises, and the global PromiseManager grouping their operations.
import "ext:init_promise_manager/intrinsics.js";

function ensure(name, make) {
  if (!globalThis[name]) globalThis[name] = make();
}

ensure("__promise_cache", () => new WeakMap());
ensure("__component_promise_cache", () => new Map());
// Keyed by promise objects and never iterated: a WeakMap lets settled
// promises go.
ensure("__resolved_promises", () => new WeakMap());
ensure("__component_specific_promises", () => new Map());
ensure("__function_signatures_to_values", () => new Map());
ensure("__function_name_to_value", () => new Map());
ensure("__resolved_function_values", () => new Map());
ensure("__pending_promises", () => []);
ensure("__failed_promises", () => new Map());
ensure("__promise_rejection_handlers", () => new Map());

const isThenable = (v) => v != null && typeof v.then === "function";
const componentOr = (id) => id || globalThis.__current_rendering_component || "unknown";

function renderArgument(arg) {
  if (arg === null) return "null";
  if (arg === undefined) return "undefined";
  if (typeof arg !== "object") return String(arg);
  try {
    return JSON.stringify(arg);
  } catch {
    return String(arg);
  }
}

function createSignatureKey(fnName, args) {
  if (!fnName) return null;
  let rendered;
  try {
    rendered = args == null ? "" : args.map(renderArgument).join(",");
  } catch {
    rendered = String(args);
  }
  return `${fnName}(${rendered})`;
}

function wrapForIdentity(promise) {
  if (!promise.__kelp_identity) promise.__kelp_identity = Symbol("promise_identity");
  return promise;
}

function storeWithComponent(promise, result, componentId) {
  const id = componentOr(componentId);
  globalThis.__wrapPromiseForIdentity(promise);
  globalThis.__resolved_promises.set(promise, result);
  globalThis.__promise_cache.set(promise, result);
  globalThis.__component_specific_promises.get(id)?.set(promise, result);
  globalThis.__component_promise_cache.get(id)?.set(promise, result);
}

function track(componentId) {
  globalThis.__current_rendering_component = componentId;
  if (!globalThis.__component_specific_promises.has(componentId))
    globalThis.__component_specific_promises.set(componentId, new Map());
  if (!globalThis.__component_promise_cache.has(componentId))
    globalThis.__component_promise_cache.set(componentId, new WeakMap());
  return componentId;
}

function register(promise, result, componentId) {
  if (!isThenable(promise)) return false;
  globalThis.__store_promise_with_component(promise, result, componentId);
  return true;
}

function registerFunction(functionName, args, result) {
  if (!functionName) return false;
  globalThis.__function_name_to_value.set(functionName, result);
  if (args !== undefined && args !== null)
    globalThis.__function_signatures_to_values.set(globalThis.__createFunctionSignatureKey(functionName, args), result);
  return true;
}

function registerModuleFunction(moduleName, functionName, result) {
  if (!moduleName || !functionName) return false;
  globalThis.__resolved_function_values.set(`${moduleName}.${functionName}`, result);
  return true;
}

function get(promise, componentId) {
  if (componentId) {
    const inner = globalThis.__component_specific_promises.get(componentId);
    if (inner?.has(promise)) return inner.get(promise);
  }
  if (globalThis.__resolved_promises.has(promise)) return globalThis.__resolved_promises.get(promise);
  return globalThis.__promise_cache.get(promise);
}

// Only the exact signature answers: a result recorded for other arguments is
// never served in its place.
function getFunction(functionName, args) {
  const key = globalThis.__createFunctionSignatureKey(functionName, args ?? []);
  return key === null ? undefined : globalThis.__function_signatures_to_values.get(key);
}

function getModuleFunction(moduleName, functionName) {
  return globalThis.__resolved_function_values.get(`${moduleName}.${functionName}`);
}

function clear(componentId) {
  globalThis.__component_specific_promises.get(componentId)?.clear();
  globalThis.__component_promise_cache.delete(componentId);
}

function clearAll() {
  globalThis.__resolved_promises = new WeakMap();
  globalThis.__component_specific_promises.clear();
  globalThis.__component_promise_cache.clear();
  globalThis.__function_signatures_to_values.clear();
  globalThis.__function_name_to_value.clear();
  globalThis.__resolved_function_values.clear();
  globalThis.__pending_promises.length = 0;
}

const CALL_PATTERN = /(\w+)\(([^)]*)\)/;
const PROMISE_CALL_PATTERN = /Promise\s*\{\s*<?(\w+)\(([^)]*)\)/i;

function callGuess(match, pattern) {
  const args = match[2].split(",").map((s) => s.trim()).filter((s) => s !== "");
  return { name: match[1], args, pattern };
}

function parsePromise(promiseStr) {
  let m = PROMISE_CALL_PATTERN.exec(promiseStr);
  if (m) return callGuess(m, String(PROMISE_CALL_PATTERN));
  for (const [probe, pattern] of [[/\[object Promise\]/i, "object-promise"], [/Promise.*?then/i, "promise-then"]]) {
    if (!probe.test(promiseStr)) continue;
    m = CALL_PATTERN.exec(promiseStr);
    if (m) return callGuess(m, pattern);
  }
  m = CALL_PATTERN.exec(promiseStr);
  if (m) return callGuess(m, String(CALL_PATTERN));
  const word = /\b\w+\b/.exec(promiseStr);
  if (!word) return null;
  const numbers = promiseStr.match(/\d+/g) || [];
  return { name: word[0], args: numbers, partial: true, numbers: [...numbers] };
}

function handleRejection(promise, error, componentId) {
  globalThis.__failed_promises.set(promise, {
    error,
    componentId: componentOr(componentId),
    timestamp: Date.now(),
    stack: error?.stack || "No stack trace available",
  });
  if (promise && typeof promise.catch === "function") promise.catch(() => {});
  return true;
}

function wrapWithErrorHandling(promise, componentId) {
  if (!isThenable(promise)) return promise;
  const id = componentOr(componentId);
  return new Promise((resolve, reject) => {
    promise.then(resolve, (error) => {
      globalThis.__handlePromiseRejection(promise, error, id);
      reject(error);
    });
  });
}

function safeWrapper(promiseFactory, componentId) {
  let result;
  try {
    result = promiseFactory();
  } catch (e) {
    return Promise.reject(e);
  }
  return isThenable(result) ? globalThis.__wrapPromiseWithErrorHandling(result, componentId) : result;
}

const getFailedPromise = (promise) => globalThis.__failed_promises.get(promise);

function clearFailedPromises(componentId) {
  if (!componentId) {
    globalThis.__failed_promises.clear();
    return;
  }
  for (const [promise, record] of globalThis.__failed_promises)
    if (record.componentId === componentId) globalThis.__failed_promises.delete(promise);
}

const members = {
  track: ["__track_component_render", track],
  register: ["__registerResolvedPromise", register],
  registerFunction: ["__registerFunctionResult", registerFunction],
  registerModuleFunction: ["__registerModuleFunctionResult", registerModuleFunction],
  get: ["__getResolvedPromise", get],
  getFunction: ["__getFunctionResult", getFunction],
  getModuleFunction: ["__getModuleFunctionResult", getModuleFunction],
  clear: ["__clearComponentPromises", clear],
  clearAll: ["__clearAllPromises", clearAll],
  createSignature: ["__createFunctionSignatureKey", createSignatureKey],
  parsePromise: ["__parseFunctionFromPromise", parsePromise],
  handleRejection: ["__handlePromiseRejection", handleRejection],
  wrapWithErrorHandling: ["__wrapPromiseWithErrorHandling", wrapWithErrorHandling],
  safeWrapper: ["__safePromiseWrapper", safeWrapper],
  getFailedPromise: ["__getFailedPromise", getFailedPromise],
  clearFailedPromises: ["__clearFailedPromises", clearFailedPromises],
};

const manager = {};
for (const [member, [global, fn]] of Object.entries(members)) {
  manager[member] = fn;
  globalThis[global] = fn;
}
globalThis.__store_promise_with_component = storeWithComponent;
globalThis.__wrapPromiseForIdentity = wrapForIdentity;
globalThis.PromiseManager = manager;
