/*
 * Holds the JavaScript of a single render as text and builds the calls around it. The preparation
 * statements raise a nonce and install the render function; a render call runs the component and
 * leaves a record stamped with that nonce in a global; the extract script turns the record into
 * JSON text if the nonce is still current. A component's failure travels the same way, as a record
 * whose debug part says success false.
 */
#include "rsc/renderer/render_scripts.h"

#include "util/js_literal.h"
#include "util/utf8.h"

namespace kelp::rsc {
namespace {

// Installed once per runtime instance by the environment script, so each
// render compiles only a one-line call and the template's code stays warm.
// The component is called here, not by the traversal, so that a root that
// throws or rejects fails the render instead of becoming an error element.
// A root that suspends (throws a thenable) is retried once it settles.
constexpr std::string_view kPreparation = R"JS(globalThis.__kelp_render_nonce = (globalThis.__kelp_render_nonce | 0) + 1;
    if (typeof globalThis.__kelp_begin_render === "function") globalThis.__kelp_begin_render();
    if (typeof globalThis.__kelp_render_component !== "function") {
      globalThis.__kelp_render_component = async function (componentId, componentHash, propsText) {
  const I = globalThis.__kelp_intrinsics;
  const nonce = globalThis.__kelp_render_nonce;
  let source = componentId;
  let hasSuspense = false;
  const store = (record) => {
    record.nonce = nonce;
    globalThis.__lastRenderResult = record;
    return record.debug;
  };
  const messageOf = (error) =>
    error instanceof Error ? error.message : String(error && error.message !== undefined ? error.message : error);
  try {
    let Component;
    const modules = globalThis.__rsc_modules;
    if (typeof globalThis[componentId] === "function") {
      Component = globalThis[componentId];
      source = "global." + componentId;
    } else if (typeof globalThis["Component_" + componentHash] === "function") {
      Component = globalThis["Component_" + componentHash];
      source = "global.Component_" + componentHash;
    } else if (modules && modules[componentId]) {
      const entry = modules[componentId];
      Component = entry.default || I.values(entry)[0];
      source = "__rsc_modules." + componentId;
    }
    if (typeof Component !== "function") throw new Error("Component " + componentId + " not found in global scope");

    const props = I.parse(propsText);
    const suspended = (e) =>
      e != null && (typeof e.then === "function" ||
        (e.$$typeof === I.symbolFor("react.suspense.pending") && e.promise && typeof e.promise.then === "function"));
    let element;
    for (let attempt = 0; ; attempt++) {
      try {
        element = Component(props);
        if (element != null && typeof element.then === "function") element = await element;
        break;
      } catch (e) {
        if (!suspended(e) || attempt >= 50) throw e;
        hasSuspense = true;
        await (typeof e.then === "function" ? e : e.promise);
      }
    }

    const clientComponents = globalThis.__rsc_client_components || {};
    let rsc;
    try {
      if (typeof globalThis.renderToRSCAsync === "function")
        rsc = await globalThis.renderToRSCAsync(element, clientComponents, { deferKeys: true });
      else if (typeof globalThis.renderToRSC === "function") rsc = globalThis.renderToRSC(element, clientComponents);
      else if (typeof globalThis.traverseToRSC === "function") rsc = globalThis.traverseToRSC(element, clientComponents);
      else rsc = { $$typeof: I.symbolFor("react.element"), type: "div", props: { "data-rsc-component": componentId, children: element } };
    } catch (e) {
      // A tree too deep to convert fails the render rather than lose content.
      if (e && e.name === "DepthExceeded") throw e;
      rsc = { $$typeof: I.symbolFor("react.element"), type: "div", props: { "data-rsc-component": componentId, children: "Error: " + messageOf(e) } };
    }
    const debug = { component_id: source, success: true, htmlLength: 0, hasRSC: !!rsc };
    if (hasSuspense) debug.resolvedFromSuspense = true;
    return store({ html: "", rsc: rsc === undefined ? null : rsc, hasSuspense, debug });
  } catch (e) {
    const message = messageOf(e);
    return store({
      html: "<div><h2>Error Rendering " + componentId + "</h2><p>" + message + "</p></div>",
      rsc: null,
      hasSuspense: false,
      debug: { component_id: source, success: false, error: message },
    });
  }
      };
    })JS";

// The body sits in the try wrapper of the other preparation scripts: a
// failure of the script itself is rethrown to the caller. Its work is a
// function installed once per runtime instance, which keeps its type
// feedback from render to render (the script's own code starts cold).
constexpr std::string_view kExtractHead = R"JS((function () {
  try {
    const componentId = )JS";
// Follows the id literal directly, hence the leading semicolon. With the current nonce at 7, a
// record stamped 6 is stale and yields an error record. An undefined rsc is made null because JSON
// text leaves out undefined members, and extract_rsc_tree accepts a null rsc but fails on a
// missing one. generatedKeys pairs with the deferKeys option the render function passes to
// renderToRSCAsync.
constexpr std::string_view kExtractBody = R"JS(;
    if (typeof globalThis.__kelp_extract_render !== "function") {
      globalThis.__kelp_extract_render = function (componentId) {
        const I = globalThis.__kelp_intrinsics;
        const record = globalThis.__lastRenderResult;
        const fresh = record != null && typeof record === "object" && record.nonce !== undefined &&
          record.nonce === globalThis.__kelp_render_nonce;
        if (!fresh) {
          return I.stringify({
            error: true,
            message: "No rendered result available. The component may have suspended.",
            rsc: ["$", "div", null, { children: ["Component: " + componentId, "Component suspended or failed to render"] }],
          });
        }
        const debug = record.debug || {};
        if (debug.success !== true) {
          return I.stringify({
            error: true,
            message: typeof debug.error === "string" ? debug.error : "Component " + componentId + " failed to render",
          });
        }
        const rsc = record.rsc === undefined ? null : record.rsc;
        // Keys left as 0 by the traversal are made as the rows are written.
        return I.stringify({
          success: true,
          generatedKeys: true,
          rsc,
          debug: {
            component_id: componentId,
            rscType: typeof rsc,
            hasRscData: rsc != null,
            hasHtmlData: !!record.html,
            hasRenderResult: true,
            renderResultKeys: I.keys(record),
          },
        });
      };
    }
    return globalThis.__kelp_extract_render(componentId);
  } catch (error) {
    throw error;
  }
})())JS";

// White_Space code points beyond ASCII.
bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B and U+FEFF are in neither the range nor the list, so text made of them is not
      // blank.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Empty text is blank, as the loop never runs. The first other character ends the scan, so props
// that start with a brace cost one step.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c != ' ' && (c < 0x09 || c > 0x0D)) return false;
      ++i;
      continue;
    }
    const std::size_t len = utf8::sequence_length(text, i);
    // A length of 0 counts as content, so such text goes on unchanged instead of being replaced by
    // {}. Without this return, i would never advance.
    if (len == 0) return false;
    // The mask keeps the payload bits of the lead byte, and each further byte adds six. For E3 80
    // 80: E3 & 0F is 3, 3 << 6 is C0, and C0 << 6 is 3000, the ideographic space.
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_unicode_space(cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace

// The nonce counts from 1, since a missing value reads as 0. The render function copies it on
// entry, so a render that settles after a later preparation stores a record the extract script
// refuses. A suspended component is called again with the same parsed props, at most 51 times in
// all, as attempt 50 no longer retries. Errors while converting the tree become a div with the
// message, except DepthExceeded, which like a throwing root is stored as a failed record.
std::string_view render_preparation_statements() { return kPreparation; }

// Props are encoded twice, as JSON text inside a string literal: {"n":1} is passed as "{\"n\":1}"
// and parsed again in the render function. Text that is not valid JSON therefore ends as a failed
// record, not as a syntax error of the script.
std::string build_component_render_script(std::string_view component_id, std::string_view component_hash,
                                          std::string_view props_json) {
  std::string script = "globalThis.__kelp_render_component(";
  // Quotes, separators and the bracket take 6 + 4 + 1 = 11 of the 16 extra bytes; escapes may need
  // more, and the string then grows by itself.
  script.reserve(script.size() + component_id.size() + component_hash.size() + props_json.size() + 16);
  script += js_string_literal(component_id);
  script += ", ";
  script += js_string_literal(component_hash);
  script += ", ";
  script += js_string_literal(props_json);
  script += ')';
  return script;
}

std::string build_extract_script(std::string_view component_id) {
  std::string script;
  script += kExtractHead;
  script += js_string_literal(component_id);
  script += kExtractBody;
  return script;
}

// The result views `props` or a static literal, so the optional must outlive it. Text with any
// content is returned whole, surrounding white space included, and is not checked to be JSON.
std::string_view render_props_text(const std::optional<std::string>& props) {
  if (!props || is_blank(*props)) return "{}";
  return *props;
}

}  // namespace kelp::rsc
