// renderToHTML: the HTML of an element tree, through ReactDOMServer when it
// works, else through a simpler renderer of its own.
import { escapeHtml, hasChildren } from "ext:init_react/init_react.js";

const FRAGMENT = Symbol.for("react.fragment");
const SUSPENSE_PENDING = Symbol.for("react.suspense.pending");
const SELF_CLOSING = new Set(["img", "input", "br", "hr", "meta", "link"]);
const SAFE_TEXT_DEPTH = 3;

const isSuspenseSignal = (e) => e != null && e.$$typeof === SUSPENSE_PENDING;
const isText = (v) => typeof v === "string";
const isObject = (v) => typeof v === "object" && v !== null;
const placeholder = (text) => JSON.stringify(text);

function safeText(value, depth = 0, path = []) {
  try {
    if (depth > SAFE_TEXT_DEPTH) return placeholder("[Max Depth Reached]");
    if (value === null) return "null";
    if (value === undefined) return "undefined";
    switch (typeof value) {
      case "string":
        return JSON.stringify(value);
      case "number":
      case "boolean":
        return String(value);
      case "function":
        return placeholder(`[Function: ${value.name || "anonymous"}]`);
      case "symbol":
        return placeholder(`[Symbol: ${String(value)}]`);
      case "object":
        break;
      default:
        return placeholder("[Unknown Type]");
    }
    if (path.includes(value)) return placeholder("[Circular Reference]");
    const inner = [...path, value];
    if (Array.isArray(value)) {
      const items = value.slice(0, 10).map((item) => safeText(item, depth + 1, inner));
      return `[${items.join(", ")}${value.length > 10 ? ", ..." : ""}]`;
    }
    const ctor = value.constructor?.name;
    if (ctor === "DedicatedWorkerGlobalScope" || ctor === "Window") return placeholder(`[${ctor}]`);
    const keys = Object.keys(value);
    const entries = keys.slice(0, 5).map((k) => `${JSON.stringify(k)}: ${safeText(value[k], depth + 1, inner)}`);
    return `{${entries.join(", ")}${keys.length > 5 ? ", ..." : ""}}`;
  } catch (e) {
    return placeholder(`[Stringify Error: ${e?.message}]`);
  }
}

// Separator written before a child of an element, from the child before it.
function childSeparator(previous, child) {
  if (isText(previous) && isText(child) && child.trim() === "") return "\u00a0";
  if (isText(previous) && isObject(child)) return " ";
  if (isObject(previous) && isText(child) && child.startsWith(" ")) return " ";
  return "";
}

function renderChildren(children) {
  if (!Array.isArray(children)) return children == null ? "" : globalThis.renderToHTML(children);
  let out = "";
  children.forEach((child, i) => {
    if (i > 0) out += childSeparator(children[i - 1], child);
    out += globalThis.renderToHTML(child);
  });
  return out;
}

// Separator written before an item of a list given to renderToHTML itself.
function itemSeparator(previous, item) {
  const isTextual = (v) => isText(v) || typeof v === "number";
  if (isTextual(previous) && isTextual(item)) {
    const s = String(item);
    return s.startsWith(" ") || s.endsWith(" ") ? "" : " ";
  }
  if (isTextual(previous) && isObject(item)) return " ";
  if (isObject(previous) && isTextual(item) && String(item).startsWith(" ")) return " ";
  return "";
}

function renderList(items) {
  let out = "";
  items.forEach((item, i) => {
    if (i > 0) out += itemSeparator(items[i - 1], item);
    out += globalThis.renderToHTML(item);
  });
  return out;
}

function renderAttributes(props) {
  let out = "";
  for (const name of Object.keys(props)) {
    if (name === "children" || props[name] === undefined) continue;
    out += ` ${name === "className" ? "class" : name}="${escapeHtml(String(props[name]))}"`;
  }
  return out;
}

function renderFunctionElement(type, props) {
  if (typeof globalThis.__track_component_render === "function" && type.name)
    globalThis.__track_component_render(type.name);
  try {
    const result = type(props);
    if (result != null && typeof result.then === "function") return result;
    return globalThis.renderToHTML(result);
  } catch (e) {
    if (isSuspenseSignal(e)) throw e;
    return `<div class="error">Error rendering component: ${escapeHtml(e?.message)}</div>`;
  }
}

function renderFallback(element) {
  if (!element && element !== 0) return "";
  if (typeof element !== "object") return escapeHtml(String(element));
  if (element.$$typeof && element.type) {
    const { type } = element;
    const props = element.props || {};
    const children = hasChildren(props.children) ? props.children : [];
    if (typeof type === "string") {
      const open = `<${type}${renderAttributes(props)}`;
      if (SELF_CLOSING.has(type)) return `${open}/>`;
      return `${open}>${renderChildren(children)}</${type}>`;
    }
    if (type === FRAGMENT) return renderChildren(children);
    if (typeof type === "function") return renderFunctionElement(type, props);
    return `<div>Unknown element type: ${typeof type}</div>`;
  }
  if (Array.isArray(element)) return renderList(element);
  return `<pre>${escapeHtml(safeText(element))}</pre>`;
}

function renderToHTML(element) {
  try {
    const server = globalThis.ReactDOMServer;
    if (server && typeof server.renderToString === "function") {
      try {
        return server.renderToString(element);
      } catch (e) {
        if (isSuspenseSignal(e)) throw e;
        console.warn("renderToHTML: ReactDOMServer failed, falling back to custom renderer:", e?.message);
      }
    }
    return renderFallback(element);
  } catch (e) {
    if (isSuspenseSignal(e)) throw e;
    return `<div class="render-error">Rendering error: ${escapeHtml(e?.message)}</div>`;
  }
}

if (globalThis.renderToHTML === undefined) globalThis.renderToHTML = renderToHTML;
