// The JavaScript side's registry of client components, by id, by component
// name and by module path, and client references.

const CLIENT_REFERENCE = Symbol.for("react.client.reference");
const ownKey = (object, key) => object != null && Object.prototype.hasOwnProperty.call(object, key);

for (const name of ["__clientComponents", "__clientComponentNames", "__clientComponentPaths"])
  if (globalThis[name] === undefined) globalThis[name] = {};

function nameFromPath(path) {
  if (typeof path !== "string" || path === "") return null;
  const parts = path.split(/[/\\]/);
  const last = parts[parts.length - 1];
  if (!last) return null;
  const stem = last.replace(/\.(js|jsx|ts|tsx)$/, "");
  if (stem.toLowerCase() !== "index") return stem;
  return parts.length > 1 ? parts[parts.length - 2] || null : null;
}

function registerClientComponent(componentId, componentPath, component) {
  if (!componentId || !componentPath) {
    console.warn("registerClientComponent: componentId and componentPath are required");
    return;
  }
  globalThis.__clientComponents[componentId] = {
    id: componentId,
    path: componentPath,
    type: "client",
    component: component ?? null,
    registered: true,
  };
  globalThis.__clientComponentPaths[componentPath] = componentId;
  const name = component ? component.name || component.displayName : undefined;
  if (name) globalThis.__clientComponentNames[name] = componentId;
  const fromPath = nameFromPath(componentPath);
  if (fromPath) globalThis.__clientComponentNames[fromPath] = componentId;
}

const functionName = (type) => type.name || type.displayName;

function isClientComponent(componentType, registry) {
  const known = registry || globalThis.__clientComponents || {};
  if (typeof componentType === "function") {
    if (ownKey(globalThis.__clientComponentNames, functionName(componentType))) return true;
    if (componentType.__isClientComponent) return true;
  }
  if (componentType != null && componentType.$$typeof === CLIENT_REFERENCE) return true;
  return typeof componentType === "string" && ownKey(known, componentType);
}

function getClientComponentInfo(componentType) {
  if (!componentType) return null;
  if (typeof componentType === "function") {
    const name = functionName(componentType);
    if (ownKey(globalThis.__clientComponentNames, name))
      return globalThis.__clientComponents[globalThis.__clientComponentNames[name]];
  }
  if (typeof componentType === "string" && ownKey(globalThis.__clientComponents, componentType))
    return globalThis.__clientComponents[componentType];
  if (componentType.$$typeof === CLIENT_REFERENCE) {
    return {
      id: componentType.$$id || componentType.name || "UnknownClient",
      path: componentType.$$async ? "async" : "unknown",
      type: "client",
      component: componentType,
      registered: false,
    };
  }
  return null;
}

function getClientComponentId(componentType) {
  return getClientComponentInfo(componentType)?.id ?? null;
}

function registerClientComponentFromModule(componentPath, moduleExports) {
  if (!componentPath || !moduleExports) return;
  if (typeof moduleExports.default === "function")
    registerClientComponent(nameFromPath(componentPath) || "DefaultExport", componentPath, moduleExports.default);
  for (const name of Object.keys(moduleExports)) {
    if (name !== "default" && typeof moduleExports[name] === "function")
      registerClientComponent(name, componentPath, moduleExports[name]);
  }
}

function markAsClientComponent(component, componentId) {
  if (typeof component !== "function") return;
  component.__isClientComponent = true;
  if (componentId) component.__clientComponentId = componentId;
}

function createClientReference(componentId, componentPath) {
  const reference = {
    $$typeof: CLIENT_REFERENCE,
    $$id: componentId,
    $$async: false,
    name: componentId,
    __isClientComponent: true,
  };
  registerClientComponent(componentId, componentPath, reference);
  return reference;
}

Object.assign(globalThis, {
  registerClientComponent,
  isClientComponent,
  getClientComponentInfo,
  getClientComponentId,
  listClientComponents: () => ({ ...globalThis.__clientComponents }),
  listClientComponentNames: () => ({ ...globalThis.__clientComponentNames }),
  clearClientComponents() {
    globalThis.__clientComponents = {};
    globalThis.__clientComponentNames = {};
    globalThis.__clientComponentPaths = {};
  },
  registerClientComponentFromModule,
  markAsClientComponent,
  createClientReference,
});
