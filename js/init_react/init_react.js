// The part of React that server rendering needs: ReactDOMServer for HTML
// with Suspense fallbacks, and a stub React for code compiled to
// React.createElement without importing React.

const ELEMENT = Symbol.for("react.element");
const FRAGMENT = Symbol.for("react.fragment");
const SUSPENSE_PENDING = Symbol.for("react.suspense.pending");
const VOID_TAGS = new Set(["img", "br", "hr", "input", "meta", "link"]);

export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// Base-36 digits in pairs and singly, so that a random part is a few table
// reads: a double's toString(36) costs about a microsecond, and a render
// makes an id for every element without a key.
const PAIRS = Array.from({ length: 1296 }, (_, n) => (1296 + n).toString(36).slice(1));
const SINGLES = Array.from({ length: 36 }, (_, n) => n.toString(36));

// Nine base-36 digits from one Math.random(): the value scaled by 36^4
// gives four, the fraction left over scaled by 36^5 five more (46.5 of its
// 52 random bits).
export function randomPart() {
  const scaled = Math.random() * 1679616;
  const high = scaled | 0;
  const low = ((scaled - high) * 60466176) | 0;
  return PAIRS[(high / 1296) | 0] + PAIRS[high % 1296] + SINGLES[(low / 1679616) | 0] +
    PAIRS[((low / 1296) | 0) % 1296] + PAIRS[low % 1296];
}

// "<prefix><time><sep><up to nine base-36 characters>"
export function generatedId(prefix, sep = "_") {
  return prefix + Date.now() + sep + randomPart();
}

const isThenable = (v) => v != null && typeof v.then === "function";

// A promise kept for a later reader (streaming) or left in a tree: its
// rejection is that reader's to report and must not fail the event loop
// meanwhile. Other thenables are left alone: calling `then` may start work.
export function keepRejectionQuiet(value) {
  if (value instanceof Promise) value.catch(() => {});
}

// Children that render: 0 does, as in React.
export const hasChildren = (children) => Boolean(children) || children === 0;

function suspenseSignal(message, promise) {
  const signal = new Error(message);
  signal.$$typeof = SUSPENSE_PENDING;
  signal.promise = promise;
  return signal;
}

const isSuspenseSignal = (e) => e != null && e.$$typeof === SUSPENSE_PENDING;

// Keeps a pending promise under a new id for the stream that resolves it
// (which removes the entry). Outside a streamed render nobody reads the
// entry, so it goes once the promise has settled, as does its record in
// `pendingList` when given.
export function keepSuspensePromise(prefix, promise, pendingList) {
  keepRejectionQuiet(promise);
  if (!globalThis.__suspense_promises) globalThis.__suspense_promises = {};
  const id = generatedId(prefix);
  globalThis.__suspense_promises[id] = promise;
  if (!globalThis.__streaming_render_active && promise instanceof Promise) {
    const release = () => {
      if (globalThis.__suspense_promises?.[id] === promise) delete globalThis.__suspense_promises[id];
      const at = pendingList ? pendingList.findIndex((record) => record.id === id) : -1;
      if (at >= 0) pendingList.splice(at, 1);
    };
    promise.then(release, release);
  }
  return id;
}

function storeSuspended(promise) {
  if (promise) keepSuspensePromise("suspense_", promise);
}

function renderAttributes(attributes) {
  let out = "";
  for (const name of Object.keys(attributes)) {
    const value = attributes[name];
    if (name === "key" || name === "ref" || name.startsWith("__")) continue;
    if (value === null || value === undefined || value === false) continue;
    if (value === true) {
      out += ` ${name}`;
      continue;
    }
    const attr = name === "className" ? "class" : name === "htmlFor" ? "for" : name;
    out += ` ${attr}="${escapeHtml(String(value))}"`;
  }
  return out;
}

function renderHTMLElement(tag, props) {
  const { children, dangerouslySetInnerHTML, ...attributes } = props;
  const attrs = renderAttributes(attributes);
  if (VOID_TAGS.has(tag)) return `<${tag}${attrs} />`;
  if (dangerouslySetInnerHTML && dangerouslySetInnerHTML.__html)
    return `<${tag}${attrs}>${dangerouslySetInnerHTML.__html}</${tag}>`;
  return `<${tag}${attrs}>${renderElementToString(children)}</${tag}>`;
}

function renderElementToString(node) {
  if (node === null || node === undefined || node === true || node === false) return "";
  if (typeof node === "string" || typeof node === "number") return escapeHtml(node);
  if (Array.isArray(node)) {
    let out = "";
    for (const item of node) out += renderElementToString(item);
    return out;
  }
  if (typeof node === "object" && node.type && (node.$$typeof === ELEMENT || node.props || node.children)) {
    const children = node.props && hasChildren(node.props.children) ? node.props.children : node.children;
    const props = node.props ? { ...node.props, children } : { children };
    const { type } = node;
    if (typeof type === "string") return renderHTMLElement(type, props);
    if (typeof type === "function") {
      try {
        const result = type(props);
        if (isThenable(result)) throw suspenseSignal("Async component suspended", result);
        return renderElementToString(result);
      } catch (e) {
        if (isSuspenseSignal(e) && type === globalThis.React?.Suspense) {
          storeSuspended(e.promise);
          return renderElementToString(props.fallback);
        }
        throw e;
      }
    }
    if (type === FRAGMENT) return renderElementToString(children);
  }
  if (typeof node === "object" && isThenable(node)) throw suspenseSignal("Async component boundary", node);
  return "";
}

globalThis.ReactDOMServer = {
  renderToString(element) {
    try {
      return renderElementToString(element);
    } catch (e) {
      if (!isSuspenseSignal(e)) throw e;
      storeSuspended(e.promise);
      return "";
    }
  },
  renderToStaticMarkup(element) {
    try {
      return renderElementToString(element);
    } catch (e) {
      if (!isSuspenseSignal(e)) throw e;
      return "";
    }
  },
};

const CONTEXT = Symbol.for("react.context");

// The React version whose server API this shim follows.
const VERSION = "19.0.0";

function createElement(type, props, ...children) {
  const given = props ?? {};
  return {
    $$typeof: ELEMENT,
    type,
    props: { ...given, children: children.length > 0 ? children : given.children },
    // Keys are text, as the JSX runtime makes them: a number would
    // otherwise be dropped when the tree is written.
    key: given.key == null ? null : String(given.key),
    ref: given.ref ?? null,
  };
}

// An element as the JSX runtime makes it: props without key, children
// inside props.
function jsxElement(type, props, key, ref) {
  return { $$typeof: ELEMENT, type, key: key == null ? null : String(key), ref: ref ?? null, props };
}

// Elements also come in the plain shapes of older stubs ({type, props,
// children}); the traversal renders those too.
function isValidElement(value) {
  if (value == null || typeof value !== "object") return false;
  if (value.$$typeof === ELEMENT) return true;
  return value.$$typeof === undefined && (typeof value.type === "string" || typeof value.type === "function") &&
    value.props != null && typeof value.props === "object";
}

function ownProps(element) {
  const props = { ...element.props };
  if (element.$$typeof !== ELEMENT && !Object.prototype.hasOwnProperty.call(element.props, "children") &&
      element.children !== undefined)
    props.children = element.children;
  return props;
}

function cloneElement(element, config, ...children) {
  if (!isValidElement(element)) throw new Error(`The argument must be a React element, but you passed ${element}.`);
  const props = ownProps(element);
  let key = element.key ?? null;
  let ref = element.ref ?? null;
  if (config != null) {
    if (config.ref !== undefined) ref = config.ref;
    if (config.key !== undefined) key = config.key;
    for (const name of Object.keys(config))
      if (name !== "key" && name !== "ref" && name !== "__self" && name !== "__source") props[name] = config[name];
  }
  if (children.length === 1) props.children = children[0];
  else if (children.length > 1) props.children = children;
  return jsxElement(element.type, props, key, ref);
}

// Children keys follow React's: ".0", ".$key", ":" between nesting levels,
// "/" after a key that a mapped element brings along.
const escapeKey = (key) => "$" + String(key).replace(/[=:]/g, (c) => (c === "=" ? "=0" : "=2"));
const escapeUserKey = (text) => text.replace(/\/+/g, "$&/");
const keyAt = (child, index) =>
  child !== null && typeof child === "object" && child.key != null ? escapeKey(child.key) : index.toString(36);

function mapInto(children, out, prefix, name, callback) {
  const kind = typeof children;
  if (kind === "undefined" || kind === "boolean") children = null;
  if (children === null || kind === "string" || kind === "number" || kind === "bigint" || isValidElement(children)) {
    const child = children;
    let mapped = callback(child);
    const childKey = name === "" ? "." + keyAt(child, 0) : name;
    if (Array.isArray(mapped)) {
      mapInto(mapped, out, escapeUserKey(childKey) + "/", "", (c) => c);
    } else if (mapped != null) {
      if (isValidElement(mapped)) {
        const carried = mapped.key && (!child || child.key !== mapped.key) ? escapeUserKey(String(mapped.key)) + "/" : "";
        mapped = jsxElement(mapped.type, ownProps(mapped), prefix + carried + childKey, mapped.ref);
      }
      out.push(mapped);
    }
    return;
  }
  const next = name === "" ? "." : name + ":";
  if (Array.isArray(children)) {
    for (let i = 0; i < children.length; i++) mapInto(children[i], out, prefix, next + keyAt(children[i], i), callback);
    return;
  }
  if (typeof children[Symbol.iterator] === "function") {
    let i = 0;
    for (const child of children) mapInto(child, out, prefix, next + keyAt(child, i++), callback);
    return;
  }
  throw new Error(`Objects are not valid as a React child (found: ${Object.prototype.toString.call(children)}). ` +
    "If you meant to render a collection of children, use an array instead.");
}

function mapChildren(children, fn, context) {
  if (children == null) return children;
  const out = [];
  let index = 0;
  mapInto(children, out, "", "", (child) => fn.call(context, child, index++));
  return out;
}

const Children = {
  map: mapChildren,
  forEach(children, fn, context) {
    mapChildren(children, function (...args) { fn.apply(this, args); }, context);
  },
  count(children) {
    let n = 0;
    mapChildren(children, () => { n++; });
    return n;
  },
  toArray: (children) => mapChildren(children, (child) => child) || [],
  only(children) {
    if (!isValidElement(children)) throw new Error("React.Children.only expected to receive a single React element child.");
    return children;
  },
};

// `cache` memoises per render: a new render starts with every cache empty.
let renderEpoch = 0;

// Called before each render, single or streamed.
globalThis.__kelp_begin_render = function beginRender() {
  renderEpoch++;
  if (typeof globalThis.__clearServerFunctionResults === "function") globalThis.__clearServerFunctionResults();
};

// Arguments are matched by identity (objects) or value (primitives), one
// level of the trie per argument.
function cache(fn) {
  let root = null;
  let epoch = -1;
  const branch = (node, arg) => {
    const byIdentity = arg !== null && (typeof arg === "object" || typeof arg === "function");
    const field = byIdentity ? "objects" : "values";
    if (!node[field]) node[field] = byIdentity ? new WeakMap() : new Map();
    let next = node[field].get(arg);
    if (!next) node[field].set(arg, (next = {}));
    return next;
  };
  return function cached(...args) {
    if (epoch !== renderEpoch) {
      epoch = renderEpoch;
      root = {};
    }
    let node = root;
    for (const arg of args) node = branch(node, arg);
    node = branch(node, undefined);
    if (node.done) {
      if (node.threw) throw node.value;
      return node.value;
    }
    try {
      node.value = fn.apply(this, args);
      node.done = true;
      return node.value;
    } catch (e) {
      Object.assign(node, { done: true, threw: true, value: e });
      throw e;
    }
  };
}

// Thenables and contexts go to the global `use`, which knows server-function
// results; other values pass through.
function use(resource) {
  const known = typeof globalThis.use === "function" && globalThis.use !== use ? globalThis.use : null;
  if (resource != null && (typeof resource.then === "function" || resource.$$typeof === CONTEXT)) {
    if (known) return known(resource);
    if (resource.status === "fulfilled") return resource.value;
    if (resource.status === "rejected") throw resource.reason;
    if (resource.$$typeof === CONTEXT) return resource._currentValue;
    throw resource;
  }
  return resource;
}

const StrictMode = function StrictMode(props) { return props?.children ?? null; };
const Profiler = function Profiler(props) { return props?.children ?? null; };
// Transitions have no meaning on the server: the work runs at once.
const startTransition = (fn) => fn();

if (globalThis.React === undefined) {
  globalThis.React = {
    createElement,
    Fragment: FRAGMENT,
    Suspense: function Suspense(props) {
      return (props && props.children) || null;
    },
    cache,
    Children,
    cloneElement,
    isValidElement,
    createRef: () => ({ current: null }),
    startTransition,
    StrictMode,
    Profiler,
    use,
    version: VERSION,
  };
}

if (globalThis.__resolved_promises === undefined) globalThis.__resolved_promises = new WeakMap();
globalThis.__current_suspense_depth = 0;
