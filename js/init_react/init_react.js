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

if (globalThis.React === undefined) {
  globalThis.React = {
    createElement(type, props, ...children) {
      const given = props ?? {};
      const element = {
        $$typeof: ELEMENT,
        type,
        props: { ...given, children: children.length > 0 ? children : given.children },
        // Keys are text, as the JSX runtime makes them: a number would
        // otherwise be dropped when the tree is written.
        key: given.key == null ? null : String(given.key),
        ref: given.ref ?? null,
      };
      return element;
    },
    Fragment: FRAGMENT,
    Suspense: function Suspense(props) {
      return (props && props.children) || null;
    },
  };
}

if (globalThis.__resolved_promises === undefined) globalThis.__resolved_promises = new WeakMap();
globalThis.__current_suspense_depth = 0;
