/*
 * Joins several named scripts into one JavaScript text, names that batch by its size, and reads
 * back what running it reported. The built text and the checker share a contract: an error thrown
 * by a member goes into the `globalThis.__batch_errors` array, the closing function turns that
 * array into an object with `success` and `errors`, and the checker looks for those two members.
 * Apart from that, a substring test guesses whether a source text is a React component.
 */
#include "rsc/renderer/script_batch.h"

#include "runtime/host/script_policy.h"
#include "util/js_literal.h"

namespace kelp::rsc {

std::string run_script_batch(const std::vector<BatchMember>& members) {
  std::string out = "\n    ";
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    const std::string err = "batchError_" + std::to_string(i);
    if (i) out += "\n";
    // The comment holds the name as a literal too, so no name can end it.
    out += "\n// === Batch Script " + std::to_string(i + 1) + ": " + js_string_literal(m.name) + " ===\n";
    // The newline after the script keeps a member whose last line is a `//` comment from
    // swallowing the closing brace and the catch.
    out += "try {\n" + m.script + "\n} catch (" + err + ") {\n";
    out += "  globalThis.__batch_errors = globalThis.__batch_errors || [];\n";
    out += "  globalThis.__batch_errors.push({ script: " + js_string_literal(m.name) + ", error: (" + err +
           " && " + err + ".message) || String(" + err + ") });\n";
    out += "}";
  }
  out += "\n\n(function() {\n";
  out += "  const errors = globalThis.__batch_errors || [];\n";
  // Emptied once `errors` has taken the old array, so the next batch on the same global starts
  // without this one's failures.
  out += "  globalThis.__batch_errors = [];\n";
  out += "  return { success: errors.length === 0, errors: errors, timestamp: Date.now() };\n";
  out += "})()\n";
  return out;
}

std::string batch_script_name(std::size_t members) {
  return std::string(runtime::kScriptBatchPrefix) + std::to_string(members);
}

Result<json::Value, ServerError> check_batch_result(json::Value value) {
  const auto* object = value.if_object();
  if (!object) return value;
  const auto* success = object->if_contains("success");
  const auto* errors = object->if_contains("errors");
  // Only an object with `success` false and an `errors` array counts as a failed batch; other
  // shapes go back as they came.
  if (!success || !success->is_bool() || success->get_bool() || !errors || !errors->is_array()) return value;
  std::string message = "Batch script execution failed:\n";
  bool first = true;
  for (const auto& entry : errors->get_array()) {
    const auto* e = entry.if_object();
    if (!e) continue;
    const auto* script = e->if_contains("script");
    if (!script || !script->is_string()) continue;
    const auto* error = e->if_contains("error");
    if (!first) message += "\n";
    first = false;
    message += "  - " + std::string(script->get_string()) + ": " +
               (error && error->is_string() ? std::string(error->get_string()) : std::string("Unknown error"));
  }
  return Err(ServerError::js_execution(std::move(message)));
}

bool is_react_component_source(std::string_view s) {
  const auto has = [&](std::string_view part) { return s.find(part) != std::string_view::npos; };
  const bool jsx_like = has("<") && has(">") && !has("</script>");
  const bool react_import = has("import") && (has("from 'react'") || has("from \"react\"") || has("React"));
  const bool server = has("'use server'") || has("\"use server\"");
  const bool client = has("'use client'") || has("\"use client\"");
  const bool default_function = has("export default function") || has("export default async function");
  // A React import counts only together with a default-exported function, while a directive or
  // JSX-like text is enough alone.
  return jsx_like || server || client || (react_import && default_function);
}

}  // namespace kelp::rsc
