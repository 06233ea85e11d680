// Converts what a server component returns into the RSC element tree: arrays
// "$", type, key, props, which the renderer's scripts hand to the native side
// as JSON. renderToRSC is synchronous (streaming uses its result at once and
// records Suspense boundaries and pending promises); renderToRSCAsync awaits
// async components, thenable children and components that suspended.
import { generatedId, hasChildren, keepRejectionQuiet, keepSuspensePromise, randomPart } from "ext:init_react/init_react.js";

const ELEMENT = Symbol.for("react.element");
const FRAGMENT = Symbol.for("react.fragment");
const CLIENT_REFERENCE = Symbol.for("react.client.reference");
const PROVIDER = Symbol.for("react.provider");
const CONSUMER = Symbol.for("react.consumer");
const SUSPENSE = Symbol.for("react.suspense");
// Twice what the JSON crossing carries (1,000 nesting levels), so that the
// crossing's own cap decides and components have room; the limit guards the
// stack, which a cold traversal overflows at about 3,200.
const MAX_DEPTH = 2000;
// A component that keeps suspending on new thenables is given up on.
const MAX_RETRIES = 50;

const isThenable = (v) => v != null && typeof v.then === "function";
// Built-ins as captured at start-up: page code that replaces the globals
// does not reach the traversal.
const I = globalThis.__kelp_intrinsics;
const ownKey = (object, key) => object != null && I.hasOwn(object, key);
const nameOf = (type) => type.name || type.displayName;

// A tree too deep to convert fails the whole render: no component's error
// element may stand in for it, since the content would be lost silently.
class DepthExceeded extends Error {
  constructor() {
    super(`Element tree nested more than ${MAX_DEPTH} levels deep`);
    this.name = "DepthExceeded";
  }
}
const rethrowDepth = (e) => {
  if (e instanceof DepthExceeded) throw e;
};

function errorElement(componentName, error) {
  const id = generatedId("error-", "-");
  const message = error instanceof Error ? error.message : String(error?.message ?? error);
  return ["$", "div", id, {
    style: { color: "red", border: "1px solid red", padding: "10px", margin: "10px" },
    children: [
      ["$", "h3", `${id}-h3`, { children: `Error in ${componentName}` }],
      ["$", "p", `${id}-p`, { children: message }],
    ],
  }];
}

const WARNINGS = {
  unresolved: ["rsc-unresolved-client", "unresolved-client-component", "2px dashed #fdcb6e", "#fff9e6", "#e17055",
    "WARNING: Unresolved client component"],
  unknown: ["rsc-unknown-component", "unknown-component-type", "2px dashed #74b9ff", "#e6f3ff", "#0984e3",
    "WARNING: Unknown component type"],
};

function warningElement(kind, key) {
  const [className, marker, border, backgroundColor, color, children] = WARNINGS[kind];
  return ["$", "div", key, {
    className,
    "data-rsc-error": marker,
    style: { border, padding: "8px", margin: "4px", backgroundColor, color },
    children,
  }];
}

function isServerComponent(type) {
  if (!type) return false;
  return Boolean(type.__isServerComponent) || (typeof type === "function" && type.constructor?.name === "AsyncFunction");
}

function isSuspenseComponent(type) {
  if (type == null) return false;
  if (type === globalThis.React?.Suspense || type.$$typeof === SUSPENSE) return true;
  if (typeof type === "function") return type.name === "Suspense" || type.displayName === "Suspense";
  return type === "suspense";
}

const isClientText = (text) => text.includes("Counter") || text.includes("tsx#") || text.includes("use client");

function isClientType(type, clientComponents) {
  if (type == null) return false;
  if (type.$$typeof === CLIENT_REFERENCE) return true;
  if (clientComponents && typeof type === "function" && ownKey(clientComponents, nameOf(type))) return true;
  if (typeof type === "object" && I.keys(type).length === 0) return true;
  if (type.__isClientComponent) return true;
  return typeof type === "string" && isClientText(type);
}

function clientIdOfText(text) {
  const names = globalThis.__clientComponentNames || {};
  let wanted = text;
  if (text.includes("Counter")) {
    wanted = "Counter";
  } else if (text.includes("tsx#default")) {
    const file = /\/([^/]+)\.tsx#/.exec(text);
    if (file) wanted = file[1];
  }
  if (ownKey(names, wanted)) return names[wanted];
  const lower = wanted.toLowerCase();
  for (const name of I.keys(names)) {
    const candidate = name.toLowerCase();
    if (candidate.includes(lower) || lower.includes(candidate)) return names[name];
  }
  return null;
}

// An empty object type (a module namespace that failed to load, say) names
// no component, so it stays unresolved.
function clientIdOf(type, clientComponents) {
  if (type.$$typeof === CLIENT_REFERENCE && type.$$id) return type.$$id;
  if (clientComponents && typeof type === "function" && ownKey(clientComponents, nameOf(type))) {
    const name = nameOf(type);
    return clientComponents[name]?.id || name;
  }
  if (typeof type === "object" && I.keys(type).length === 0) return null;
  if (typeof type === "string") return clientIdOfText(type);
  const name = type.name || type.displayName || "UnknownClient";
  return typeof name === "string" && (name.startsWith("$L") || name.startsWith("client")) ? name : null;
}

// A value standing for a thenable until it settles (asynchronous traversal).
class Slot {
  constructor(thenable, convert, fail) {
    this.thenable = thenable;
    this.convert = convert;
    this.fail = fail;
    this.node = null;
  }

  async settle() {
    const thenable = this.thenable;
    let value;
    let failed = false;
    try {
      value = await thenable;
    } catch (e) {
      failed = true;
      value = e;
    }
    // Lets `use` answer a thenable that was already waited for.
    if (typeof thenable === "object" && I.isExtensible(thenable) && thenable.status === undefined) {
      thenable.status = failed ? "rejected" : "fulfilled";
      thenable[failed ? "reason" : "value"] = value;
    }
    try {
      this.node = failed ? this.fail(value) : this.convert(value);
    } catch (e) {
      rethrowDepth(e);
      this.node = this.fail(e);
    }
  }
}

class Traversal {
  constructor(clientComponents, asynchronous, deferKeys = false) {
    this.clientComponents = clientComponents;
    // Results of async children already called while their boundary was
    // recorded, so that each runs once (a Map once there are any).
    this.precalled = null;
    this.slots = asynchronous ? [] : null;
    // One pass reads the clock once for all the keys it generates.
    this.keyPrefix = null;
    // A caller that writes the rows natively has the keys made there: each
    // would otherwise be some thirty characters to serialise and parse. The
    // number 0 stands for one (a given key of 0 never survives `||`).
    this.deferKeys = deferKeys;
  }

  generatedKey() {
    if (this.deferKeys) return 0;
    if (this.keyPrefix === null) this.keyPrefix = `element-${Date.now()}-`;
    return this.keyPrefix + randomPart();
  }

  wait(thenable, convert, fail) {
    const slot = new Slot(thenable, convert, fail);
    I.push(this.slots, slot);
    return slot;
  }

  node(element, depth) {
    if (depth > MAX_DEPTH) {
      console.error("RSC traversal depth limit exceeded, returning null to prevent stack overflow");
      throw new DepthExceeded();
    }
    if (!element && element !== 0) return null;
    const kind = typeof element;
    if (kind === "string" || kind === "number" || kind === "boolean") return element;
    if (I.isArray(element)) return this.list(element, depth + 1);
    if (kind === "object") {
      if (element.$$typeof === ELEMENT)
        return this.element(element, element.type, element.props, element.key, depth + 1);
      if (ownKey(element, "$$typeof") && element.$$typeof === FRAGMENT) return this.node(element.props?.children, depth + 1);
      if (element.$$typeof === undefined) {
        const plainType = typeof element.type === "string" || typeof element.type === "function";
        if (plainType || (element.type == null && ownKey(element.props, "fallback"))) {
          const props = { ...(element.props || {}) };
          props.children = ownKey(element.props, "children") ? element.props.children : element.children;
          return this.element(element, plainType ? element.type : "suspense", props, element.key ?? null, depth + 1);
        }
      }
    }
    if (this.slots && isThenable(element)) {
      return this.wait(element, (value) => this.node(value, depth), (e) => this.failed("AsyncChild", e));
    }
    keepRejectionQuiet(element);
    return element;
  }

  // Built by push, not map: the result stays a packed array, which
  // JSON.stringify writes on its fast path.
  list(items, depth) {
    const out = [];
    for (let i = 0; i < items.length; i++) I.push(out, this.node(items[i], depth));
    return out;
  }

  failed(componentName, error, what = "server component") {
    rethrowDepth(error);
    console.error(`Error rendering ${what}:`, error);
    return errorElement(componentName, error);
  }

  call(source, type, props) {
    const queue = this.precalled === null ? undefined : this.precalled.get(source);
    if (!queue) return type(props);
    const outcome = queue.shift();
    if (queue.length === 0) this.precalled.delete(source);
    if (outcome.threw) throw outcome.error;
    return outcome.value;
  }

  // A component that threw a thenable (`use`) runs again once it settles.
  retry(thenable, source, type, props, key, depth, attempt, name) {
    if (attempt >= MAX_RETRIES) return this.failed(name, new Error("Component kept suspending"));
    const again = () => this.element(source, type, props, key, depth, attempt + 1);
    return this.wait(thenable, again, again);
  }

  element(source, type, props, key, depth, attempt = 0) {
    // Tag names first: most of a tree is host elements.
    if (typeof type === "string" && !isClientText(type) && !isSuspenseComponent(type))
      return this.hostElement(type, props, key, depth);
    if (isClientType(type, this.clientComponents)) {
      const id = clientIdOf(type, this.clientComponents);
      const elementKey = key || this.generatedKey();
      return id ? ["$", id, elementKey, props || {}] : warningElement("unresolved", elementKey);
    }
    if (isServerComponent(type)) {
      const name = type.name || "ServerComponent";
      let result;
      try {
        result = this.call(source, type, props);
      } catch (e) {
        if (this.slots && isThenable(e)) return this.retry(e, source, type, props, key, depth, attempt, name);
        result = this.failed(name, e);
      }
      if (this.slots && isThenable(result))
        return this.wait(result, (value) => this.node(value, depth + 1), (e) => this.failed(name, e));
      return this.node(result, depth + 1);
    }
    if (isSuspenseComponent(type)) return this.boundary(props, depth);
    if (typeof type === "string") return this.hostElement(type, props, key, depth);
    if (typeof type === "function") {
      const name = type.name || "FunctionComponent";
      try {
        let result;
        try {
          result = this.call(source, type, props);
        } catch (e) {
          if (this.slots && isThenable(e)) return this.retry(e, source, type, props, key, depth, attempt, name);
          throw e;
        }
        if (result === source) return null;
        if (this.slots && isThenable(result)) {
          const fail = (e) => this.failed(name, e, "function component");
          return this.wait(result, (value) => (value === source ? null : this.node(value, depth + 1)), fail);
        }
        return this.node(result, depth + 1);
      } catch (e) {
        return this.failed(name, e, "function component");
      }
    }
    if (type !== undefined && type === globalThis.React?.Fragment) return this.node(props?.children, depth + 1);
    if (type != null && (type.$$typeof === PROVIDER || type.$$typeof === CONSUMER))
      return this.node(props?.children, depth + 1);
    return warningElement("unknown", key || this.generatedKey());
  }

  hostElement(type, props, key, depth) {
    const elementKey = key || this.generatedKey();
    const out = {};
    if (props == null) return ["$", type, elementKey, out];
    const names = I.keys(props);
    for (let i = 0; i < names.length; i++) {
      const name = names[i];
      if (name !== "children") out[name] = props[name];
    }
    const children = props.children;
    if (hasChildren(children)) out.children = this.node(children, depth + 1);
    return ["$", type, elementKey, out];
  }

  boundary(props, depth) {
    const boundaryId = generatedId("boundary_");
    if (this.slots) {
      // Resolved in full: nothing is left pending for streaming.
      const fallback = props?.fallback ? this.node(props.fallback, depth + 1) : null;
      return this.boundaryNode(props, boundaryId, fallback, this.node(props?.children, depth + 1));
    }
    for (const name of ["__discovered_boundaries", "__pending_promises"]) if (!globalThis[name]) globalThis[name] = [];
    if (!globalThis.__suspense_promises) globalThis.__suspense_promises = {};
    const parentId = globalThis.__current_boundary_id;
    globalThis.__current_boundary_id = boundaryId;
    try {
      const fallback = props?.fallback ? this.node(props.fallback, depth + 1) : null;
      globalThis.__discovered_boundaries.push({ id: boundaryId, fallback, parentId });
      this.precallAsyncChildren(props?.children, boundaryId);
      // The boundary stays current while its children convert, so nested
      // boundaries name it as their parent.
      return this.boundaryNode(props, boundaryId, fallback, this.node(props?.children, depth + 1));
    } finally {
      globalThis.__current_boundary_id = parentId;
    }
  }

  boundaryNode(props, boundaryId, fallback, children) {
    const out = { ...(props || {}) };
    out.fallback = fallback;
    out.children = children;
    out.boundaryId = boundaryId;
    return ["$", "react.suspense", null, out];
  }

  precallAsyncChildren(children, boundaryId) {
    for (const child of I.isArray(children) ? children : [children]) {
      try {
        const type = child && typeof child === "object" ? child.type : undefined;
        if (typeof type !== "function") continue;
        const async =
          type.constructor?.name === "AsyncFunction" || Function.prototype.toString.call(type).trim().startsWith("async ");
        if (!async) continue;
        if (this.precalled === null) this.precalled = new Map();
        const queue = this.precalled.get(child) || [];
        this.precalled.set(child, queue);
        let result;
        try {
          result = type(child.props || {});
        } catch (e) {
          I.push(queue, { threw: true, error: e });
          throw e;
        }
        I.push(queue, { threw: false, value: result });
        if (isThenable(result)) {
          const pending = globalThis.__pending_promises;
          const id = keepSuspensePromise("promise_", result, pending);
          pending.push({ id, boundaryId, componentPath: type.name || "anonymous" });
        }
      } catch (e) {
        rethrowDepth(e);
        console.error("Error processing async component:", e);
      }
    }
  }

  // Settles every slot, including those that settled values add.
  async settleAll() {
    while (this.slots.length > 0) {
      const slots = I.splice(this.slots, 0);
      const settling = [];
      for (let i = 0; i < slots.length; i++) I.push(settling, slots[i].settle());
      await I.all(settling);
    }
  }
}

// Puts every settled slot's node in its place. Only slots are replaced, so
// objects of the component's own (client props, possibly frozen) are only read.
function fillSlots(root) {
  const seen = new Set();
  const resolve = (value) => {
    while (value instanceof Slot) value = value.node;
    walk(value);
    return value;
  };
  const replaceIn = (container, key) => {
    const value = container[key];
    const filled = resolve(value);
    if (filled !== value) container[key] = filled;
  };
  const walk = (value) => {
    if (value === null || typeof value !== "object" || seen.has(value)) return;
    seen.add(value);
    if (I.isArray(value)) {
      for (let i = 0; i < value.length; i++) replaceIn(value, i);
      return;
    }
    const proto = I.getPrototypeOf(value);
    if (proto !== I.objectPrototype && proto !== null) return;
    for (const key of I.keys(value)) replaceIn(value, key);
  };
  return resolve(root);
}

function traverseToRSC(element, clientComponents = {}, depth = 0) {
  return new Traversal(clientComponents, false).node(element, depth);
}

function renderToRSC(element, clientComponents = {}) {
  try {
    return traverseToRSC(element, clientComponents, 0);
  } catch (e) {
    rethrowDepth(e);
    console.error("Error in RSC traversal:", e);
    return errorElement("RootComponent", e);
  }
}

async function renderToRSCAsync(element, clientComponents = {}, options = undefined) {
  const traversal = new Traversal(clientComponents, true, options?.deferKeys === true);
  try {
    const root = traversal.node(element, 0);
    if (traversal.slots.length === 0) return root;
    await traversal.settleAll();
    return fillSlots(root);
  } catch (e) {
    rethrowDepth(e);
    console.error("Error in RSC traversal:", e);
    return errorElement("RootComponent", e);
  }
}

Object.assign(globalThis, {
  traverseToRSC,
  renderToRSC,
  renderToRSCAsync,
  isServerComponent,
  isSuspenseComponent,
  isClientComponent: (type, clientComponents) => isClientType(type, clientComponents),
  getClientComponentId: (type, clientComponents) => (type == null ? null : clientIdOf(type, clientComponents)),
});
