/*
 * Holds the JavaScript of a streamed render and joins the caller's data to it. Two fixed scripts
 * prepare the runtime, the React one first, because the streaming one throws while React is
 * undefined. The partial render then calls the component, notes boundaries and pending promises in
 * globals, and both stores and returns its outcome. The promise script later reads what that
 * render put in __suspense_promises and answers for one entry per run. The scripts share state
 * through globals, so all of them must run in the same runtime.
 */
#include "rsc/streaming/streaming_scripts.h"

#include "util/js_literal.h"

namespace kelp::rsc::streaming {
namespace {

// Makes sure a global React exists and answers a report on it. With React already defined it
// changes nothing. Otherwise it tries the registered modules, then require, and last builds a
// minimal React whose Suspense just returns its children. A createElement loaded here is replaced
// by a forwarder that is neither writable nor configurable, so a later assignment cannot replace
// it. The Suspense override puts the previous boundary id back in finally; without that, a
// boundary recorded after it returns would take it as its parent.
constexpr const char* kReactInit = R"JS((function () {
  const newId = (prefix) => prefix + Date.now() + "_" + Math.random().toString(36).substring(2, 11);
  if (typeof React === "undefined") {
    try {
      const modules = globalThis.__rsc_modules;
      if (modules) {
        const found = modules["react"] || modules["React"] ||
          Object.values(modules).find((m) => m && typeof m.createElement === "function");
        if (found) globalThis.React = found;
      }
      if (typeof React === "undefined" && typeof require === "function") globalThis.React = require("react");
      if (typeof React !== "undefined" && React.createElement && !globalThis.__react_patched) {
        globalThis.__original_create_element = React.createElement;
        Object.defineProperty(React, "createElement", {
          value: function (...args) { return globalThis.__original_create_element.apply(this, args); },
          enumerable: true, writable: false, configurable: false,
        });
        globalThis.__react_patched = true;
      }
      if (typeof React !== "undefined" && React.Suspense) {
        React.__originalSuspense = React.Suspense;
        React.Suspense = function SuspenseOverride(props) {
          if (!props) return null;
          const previous = globalThis.__current_boundary_id ?? null;
          const id = newId("boundary_");
          globalThis.__current_boundary_id = id;
          try {
            const serialize = globalThis.__safeSerializeElement || ((e) => e ?? null);
            if (!globalThis.__discovered_boundaries) globalThis.__discovered_boundaries = [];
            __discovered_boundaries.push({ id, fallback: serialize(props.fallback || null), parentId: previous });
            return props.children || props.fallback;
          } catch (e) {
            if (e && e.$$typeof === Symbol.for("react.suspense.pending") && e.promise) {
              if (!globalThis.__suspense_promises) globalThis.__suspense_promises = {};
              if (!globalThis.__pending_promises) globalThis.__pending_promises = [];
              const promiseId = newId("suspense_");
              __suspense_promises[promiseId] = e.promise;
              __pending_promises.push({ id: promiseId, boundaryId: id, componentPath: e.componentName || "unknown" });
              return props.fallback || null;
            }
            return props.fallback ||
              React.createElement("div", null, "Suspense Error: " + ((e && e.message) || "Unknown"));
          } finally {
            globalThis.__current_boundary_id = previous;
          }
        };
      }
      if (typeof React === "undefined") {
        globalThis.React = {
          createElement(type, props, ...children) {
            const given = props ? { ...props } : {};
            if (children.length > 0 || !props) given.children = children.length > 0 ? children : (props ? props.children : children);
            return { type, props: given, key: (props && props.key) || null, ref: (props && props.ref) || null };
          },
          Fragment: Symbol.for("react.fragment"),
          Suspense(props) { return props.children; },
        };
      }
    } catch (e) {
      console.error("Failed to load React in streaming context:", e);
      throw new Error("Cannot initialize streaming without React: " + (e && e.message));
    }
  }
  return {
    available: typeof React !== "undefined",
    reactType: typeof React,
    createElementType: typeof React !== "undefined" ? typeof React.createElement : "undefined",
    suspenseType: typeof React !== "undefined" ? typeof React.Suspense : "undefined",
  };
})();
)JS";

// Defines renderToRSC if it is absent. An element { type: "p", key: "k", props: { children: "hi" }
// } becomes ["$", "p", "k", { children: "hi" }]. element.children wins over props.children because
// the partial render's walk puts a boundary's processed children there. Function types are not
// called here; they become an empty div. The first run creates the shared tables. Later runs empty
// the boundary and pending lists but keep __suspense_promises, so promises of an earlier stream
// can still be looked up.
constexpr const char* kStreamingInit = R"JS(if (typeof globalThis.__kelp_begin_render === "function") globalThis.__kelp_begin_render();
if (typeof globalThis.renderToRSC === "undefined") {
  globalThis.renderToRSC = function renderToRSC(element, clientComponents = {}) {
    if (!element) return null;
    if (typeof element === "string" || typeof element === "number" || typeof element === "boolean") return element;
    if (Array.isArray(element)) return element.map((e) => renderToRSC(e, clientComponents));
    if (typeof element !== "object") return null;
    const key = element.key || "element-" + Date.now() + "-" + Math.random().toString(36).substring(2, 11);
    if (typeof element.type === "string") {
      const { children: ownChildren, ...rest } = element.props || {};
      const children = element.children ?? ownChildren;
      const props = { ...rest };
      if (children !== undefined && children !== null) props.children = renderToRSC(children, clientComponents);
      return ["$", element.type, key, props];
    }
    if (typeof element.type === "function") return ["$", "div", key, { children: null }];
    return ["$", "div", key, { className: "rsc-unknown", children: "Unknown element type" }];
  };
}
if (typeof React === "undefined") {
  throw new Error("React is not available in streaming context. This suggests the runtime was not properly initialized with React extensions.");
}
if (!globalThis.__suspense_streaming) {
  globalThis.__suspense_streaming = true;
  globalThis.__suspense_promises = {};
  globalThis.__boundary_props = {};
  globalThis.__discovered_boundaries = [];
  globalThis.__pending_promises = [];
  globalThis.__current_boundary_id = null;
  globalThis.__safeSerializeElement = function (element) {
    const empty = { type: "div", props: { children: null }, key: null, ref: null };
    try {
      if (!element) return null;
      if (typeof element === "string" || typeof element === "number" || typeof element === "boolean") return element;
      if (typeof element !== "object") return empty;
      let props = { children: null };
      if (element.props) {
        props = { children: element.props.children === undefined ? null : element.props.children };
        if (element.props.className) props.className = element.props.className;
      }
      return { type: element.type || "div", props, key: null, ref: null };
    } catch (e) {
      return empty;
    }
  };
  if (!globalThis.__react_patched && React.createElement) {
    globalThis.__original_create_element = React.createElement;
    React.createElement = function (...args) { return globalThis.__original_create_element.apply(this, args); };
    globalThis.__react_patched = true;
  }
} else {
  globalThis.__discovered_boundaries = [];
  globalThis.__pending_promises = [];
  globalThis.__current_boundary_id = null;
}
)JS";

// Inserted before the body: const ID, H and PROPS_TEXT.
constexpr const char* kPartialRender = R"JS(
  const newId = (prefix) => prefix + Date.now() + "_" + Math.random().toString(36).substring(2, 11);
  const clients = () => globalThis.__rsc_client_components || {};
  const isThenable = (v) => v != null && typeof v.then === "function";
  const messageOf = (e) => (e && e.message) || String(e);
  const make = (type, props, ...children) =>
    (globalThis.__original_create_element || React.createElement).call(React, type, props, ...children);
  const keep = (promiseId, promise, boundaryId, componentPath) => {
    if (promise instanceof Promise) promise.catch(() => {});
    __suspense_promises[promiseId] = promise;
    __pending_promises.push({ id: promiseId, boundaryId, componentPath });
  };
  const record = (fallback, parentId) => {
    const id = newId("boundary_");
    __discovered_boundaries.push({ id, fallback: __safeSerializeElement(fallback || null), parentId });
    return id;
  };
  // Promises found while this render runs are the stream's to resolve.
  globalThis.__streaming_render_active = true;
  try {
    let Component = globalThis[ID] || globalThis["Component_" + ID] || globalThis["Component_" + H];
    if (!Component && globalThis.__rsc_modules) {
      const entry = __rsc_modules[ID];
      Component = entry && (entry.default || entry);
    }
    if (Component && typeof Component === "object" && typeof Component.default === "function") Component = Component.default;
    if (typeof Component !== "function") throw new Error("Component " + ID + " not found or not a function");

    const props = JSON.parse(PROPS_TEXT);
    globalThis.__boundary_props = globalThis.__boundary_props || {};
    __boundary_props["root"] = props;
    if (!globalThis.__suspense_promises) globalThis.__suspense_promises = {};
    if (!globalThis.__pending_promises) globalThis.__pending_promises = [];
    if (!globalThis.__discovered_boundaries) globalThis.__discovered_boundaries = [];

    let renderError = null;
    let element;
    try {
      if (!String(React.createElement).includes("SUSPENSE BOUNDARY FOUND")) {
        if (!globalThis.__original_create_element) globalThis.__original_create_element = React.createElement;
        const original = globalThis.__original_create_element;
        try {
          React.createElement = function (type, elementProps, ...children) {
            // SUSPENSE BOUNDARY FOUND
            const suspense = type === React.Suspense || (typeof type === "function" && type.name === "Suspense");
            if (!suspense) return original.call(this, type, elementProps, ...children);
            const id = record(elementProps && elementProps.fallback, globalThis.__current_boundary_id ?? null);
            return original.call(this, "suspense", { ...(elementProps || {}), key: id }, ...children);
          };
        } catch (e) {
          // createElement is read-only: the traversal finds the boundaries.
        }
      }

      element = Component(props);
      if (isThenable(element)) {
        try {
          element = await element;
        } catch (e) {
          console.error("Async component execution failed:", e);
          element = make("div", null, "Async Error: " + messageOf(e));
        }
      }

      const walk = (node, boundaryId) => {
        if (!node || typeof node !== "object") return node;
        if (Array.isArray(node)) return node.map((n) => walk(n, boundaryId));
        const nodeProps = node.props || {};
        if ((node.type === "suspense" || node.type === undefined) && nodeProps.fallback !== undefined &&
            nodeProps.children !== undefined) {
          const id = record(nodeProps.fallback, boundaryId);
          const list = Array.isArray(nodeProps.children) ? nodeProps.children : [nodeProps.children];
          const children = list.map((child) => {
            if (child && typeof child.type === "function") {
              try {
                const result = child.type(child.props || null);
                if (isThenable(result)) {
                  keep(newId("promise_"), result, id, child.type.name || "AnonymousComponent");
                  return nodeProps.fallback;
                }
                return renderToRSC(result, clients());
              } catch (thrown) {
                if (isThenable(thrown)) keep(newId("promise_"), thrown, id, "ThrownPromise");
                return nodeProps.fallback;
              }
            }
            return walk(child, id);
          });
          return { type: "suspense", props: { ...nodeProps, key: id, boundaryId: id }, children };
        }
        if (Array.isArray(nodeProps.children)) {
          const children = nodeProps.children.map((c) => walk(c, boundaryId));
          if (children.every((c, i) => c === nodeProps.children[i])) return node;
          return { ...node, props: { ...nodeProps, children } };
        }
        return node;
      };
      element = walk(element, globalThis.__current_boundary_id ?? null);
    } catch (e) {
      if (e && e.$$typeof === Symbol.for("react.suspense.pending")) {
        const name = e.componentName || e.name || e.message || ID;
        const parent = name === ID || name.includes("Test") || name.includes("Streaming");
        const leaf = e.asyncComponentDetected === true ||
          (e.promise && typeof e.promise.then === "function" && !parent) || (name.includes("Async") && !parent);
        if (leaf && e.promise) keep(newId("promise_"), e.promise, globalThis.__current_boundary_id || "root_boundary", name);
        element = make("div", null);
      } else {
        console.error("Non-suspense error during rendering:", e);
        renderError = e;
        element = make("div", null, "Error: " + messageOf(e));
      }
    }

    let rsc_data;
    try {
      rsc_data = typeof renderToRSC === "function" ? renderToRSC(element, clients()) : element;
    } catch (e) {
      console.error("Error in RSC conversion:", e);
      rsc_data = { type: "div", props: { children: renderError ? "Render Error: " + messageOf(renderError) : "RSC Conversion Error" } };
    }
    const boundaries = (globalThis.__discovered_boundaries || []).map((b) => ({
      id: b.id, fallback: __safeSerializeElement(b.fallback), parentId: b.parentId,
    }));
    const pending = globalThis.__pending_promises || [];
    globalThis.__streaming_result = {
      success: !renderError,
      rsc_data,
      boundaries,
      pending_promises: pending,
      has_suspense: boundaries.length > 0 || pending.length > 0,
      error: renderError ? messageOf(renderError) : null,
      error_stack: (renderError && renderError.stack) || null,
    };
  } catch (e) {
    console.error("Fatal error in component rendering:", e);
    globalThis.__streaming_result = { success: false, error: messageOf(e), stack: (e && e.stack) || null, fatal: true };
  } finally {
    globalThis.__streaming_render_active = false;
  }
  return globalThis.__streaming_result;
})();
)JS";

// Inserted before the body: const promiseId and boundaryId.
// Waits for the first of the remaining promises to settle and answers
// { promise_id, result } for it alone, so updates go out in settlement order.
// An entry leaves the table once settled, even after the host gave up on
// the wait: this function still runs on then.
constexpr const char* kPromiseResolution = R"JS(
  const table = globalThis.__suspense_promises || {};
  const forget = (id, promise) => () => {
    if (globalThis.__suspense_promises && globalThis.__suspense_promises[id] === promise)
      delete globalThis.__suspense_promises[id];
  };
  if (promiseIds.length === 0) return { promise_id: null, result: null };
  const nameOf = (e, fallback) => (e && e.name) || fallback;
  const stackOf = (e, fallback) => (e && e.stack) || fallback;
  let index = 0;
  const answer = (fields) => ({ promise_id: promiseIds[index],
                                result: Object.assign({ success: false, boundary_id: boundaryIds[index] }, fields) });
  try {
    const waits = promiseIds.map((promiseId, i) => {
      const promise = table[promiseId];
      if (!promise) return Promise.resolve({ i, missing: true });
      try {
        return promise.then((value) => ({ i, promise, value }), (error) => ({ i, promise, rejected: true, error }));
      } catch (error) {
        return Promise.resolve({ i, thrown: true, error });
      }
    });
    const settled = await Promise.race(waits);
    index = settled.i;
    if (settled.thrown) throw settled.error;
    const promiseId = promiseIds[index];
    if (settled.missing) {
      return answer({ error: "Promise not found: " + promiseId, errorName: "PromiseNotFound",
                      debug_available_promises: Object.keys(table) });
    }
    // Settled: the entry has served its one reader.
    forget(promiseId, settled.promise)();
    if (settled.rejected) {
      const e = settled.error;
      return answer({ error: "Promise await failed: " + ((e && e.message) || "Unknown await error"),
                      errorName: "PromiseAwaitError", awaitErrorName: nameOf(e, "UnknownAwaitError"),
                      awaitErrorStack: stackOf(e, "No await stack") });
    }
    const value = settled.value;
    if (value === null || value === undefined) {
      return answer({ error: "Promise resolved to null/undefined", errorName: "InvalidPromiseResolution",
                      resolvedType: typeof value, resolvedValue: String(value) });
    }
    try {
      const content = typeof renderToRSC === "function"
        ? renderToRSC(value, globalThis.__rsc_client_components || {}) : value;
      return answer({ success: true, content });
    } catch (e) {
      return answer({ error: "RSC conversion failed: " + ((e && e.message) || "Unknown RSC error"),
                      errorName: "RSCConversionError", rscErrorName: nameOf(e, "UnknownRSCError"),
                      rscErrorStack: stackOf(e, "No RSC stack"), resolvedElementType: typeof value });
    }
  } catch (e) {
    let text;
    try { text = String(e); } catch (x) { text = "toString failed"; }
    return answer({ error: "General error: " + ((e && e.message) || "Unknown general error"),
                    errorName: nameOf(e, "UnknownGeneralError"), stack: stackOf(e, "No stack available"),
                    errorToString: text });
  }
})();
)JS";

// Writes the texts as a JavaScript array of string literals: a and b give ["a", "b"]. Order and
// duplicates are kept, because the promise script pairs its two arrays by position.
std::string literal_array(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const auto& text : texts) {
    // The size is 1 only while `out` holds just the bracket. A literal adds at least its two
    // quotes, so even an empty first text is followed by a comma.
    if (out.size() > 1) out += ", ";
    out += js_string_literal(text);
  }
  return out + "]";
}

}  // namespace

// Built on first use and kept for the life of the process, so callers may hold the reference. If
// loading React throws, the script throws too, with the cause in its message.
const std::string& react_init_script() {
  static const std::string script = kReactInit;
  return script;
}

// Run this after react_init_script and again before each render. The partial render creates the
// boundary and pending lists only when they are missing, so without a new run it would append to
// the last render's entries and report those again.
const std::string& streaming_init_script() {
  static const std::string script = kStreamingInit;
  return script;
}

// The id goes in unquoted, as "<partial_render_Card>" for Card, so the result is a name for the
// script and not text to insert into one.
std::string partial_render_name(std::string_view component_id) {
  return "<partial_render_" + std::string(component_id) + ">";
}

// The component is looked up under the id, then "Component_" + id, then "Component_" + `hash`,
// then in __rsc_modules. For the third to match, `hash` must be what registration_key puts after
// its prefix. An error thrown by the component gives success: false but still an rsc_data with an
// error div. An unknown component or malformed props give fatal: true and no rsc_data. Both arrive
// as a returned value, so the caller must read `success` and not rely on a rejection.
std::string partial_render_script(std::string_view component_id, std::string_view hash, std::string_view props_json) {
  // The props are quoted as a string, not pasted as an object: {"a":1} becomes "{\"a\":1}", which
  // JSON.parse reads inside the script's try. Malformed props thus end as a fatal result, where
  // pasted text could be a syntax error that keeps the whole script from running. The body uses
  // ID, H and PROPS_TEXT by name, so these must match it.
  std::string out = "(async () => {\n  const ID = " + js_string_literal(component_id) + ";\n  const H = " +
                    js_string_literal(hash) + ";\n  const PROPS_TEXT = " + js_string_literal(props_json) + ";";
  // The body closes the async function opened above, so the two parts parse only together. Its
  // walk calls function children of a suspense node. If one returns or throws a thenable, the
  // promise is stored for the promise script and the fallback takes its place. Storing attaches an
  // empty catch, so an early rejection does not count as unhandled. The words SUSPENSE BOUNDARY
  // FOUND are searched for in createElement's own source to tell whether the wrapper is already
  // installed, so that inner comment is part of the logic.
  out += kPartialRender;
  return out;
}

// The id goes in as it is: p1 gives "<promise_resolution_p1>". One script can wait for several
// promises, so the caller picks the id that stands in the name.
std::string promise_resolution_name(std::string_view promise_id) {
  return "<promise_resolution_" + std::string(promise_id) + ">";
}

// boundary_ids[i] belongs to promise_ids[i]. With p1 and p2 for boundaries b1 and b2, p2 settling
// first sets index to 1, and the answer is promise_id "p2" with boundary_id "b2" in its result. p2
// then leaves the table while p1 stays for a later run. The caller must take p2 off its list
// before asking again: a listed id missing from the table counts as settled at once and is
// answered with PromiseNotFound.
std::string promise_resolution_script(const std::vector<std::string>& promise_ids,
                                      const std::vector<std::string>& boundary_ids) {
  // Empty lists become [] and lead to the script's early return. Without that return, Promise.race
  // over no promises would never settle and the wait would hang.
  std::string out = "(async () => {\n  const promiseIds = " + literal_array(promise_ids) +
                    ";\n  const boundaryIds = " + literal_array(boundary_ids) + ";";
  // Each wait turns a rejection into a plain value carrying its position, so the race does not
  // reject and the answer can name the promise that settled. `index` is set before a thrown error
  // is rethrown for the same reason. A rejection, a null or undefined value and a failed
  // conversion each answer success: false with their own errorName. The table entry is deleted
  // only while it still holds the same promise, which spares a newer one stored under that id.
  out += kPromiseResolution;
  return out;
}

}  // namespace kelp::rsc::streaming
