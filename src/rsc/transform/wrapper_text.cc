/*
 * Builds JavaScript module text by appending to a string: first the transpiled code, then a
 * function called at once that finds the main export and stores it on globalThis under the id and
 * its registration key. Both wrappers leave a callback in __kelp_manual_register that repeats
 * these assignments later. The text from publish_main_export refers to mainExport and
 * registrationKey by name, so the text before it must declare both.
 */
#include "rsc/transform/wrapper_text.h"

#include <vector>

#include "rsc/transform/component_hash.h"
#include "util/js_literal.h"

namespace kelp::rsc {

namespace {

using runtime::transpiler::ComponentCode;
using runtime::transpiler::Export;

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// { "a": a, "b": b }
std::string object_literal(const std::vector<const Export*>& exports) {
  std::string out = "{ ";
  for (std::size_t i = 0; i < exports.size(); ++i) {
    if (i) out += ", ";
    out += js_string_literal(exports[i]->name) + ": " + exports[i]->local;
  }
  return out + " }";
}

// Registers a function or an object's function members in __rsc_functions.
std::string store_functions(std::string_view pad, const std::string& id_literal) {
  // A function without a name is stored as fn_$ plus the id, so "x" becomes fn_$x. The caller's
  // text must have created __rsc_functions and ruled out a null mainExport, since typeof null is
  // 'object' too.
  std::string p(pad);
  return p + "if (typeof mainExport === 'object') {\n" +
         p + "    for (const key in mainExport) {\n" +
         p + "        if (typeof mainExport[key] === 'function') globalThis.__rsc_functions[key] = mainExport[key];\n" +
         p + "    }\n" +
         p + "} else if (typeof mainExport === 'function') {\n" +
         p + "    globalThis.__rsc_functions[mainExport.name || (\"fn_$\" + " + id_literal + ")] = mainExport;\n" +
         p + "}\n";
}

// Puts the main export under the module's key and the registration key.
std::string publish_main_export(std::string_view pad, std::string_view key_name, const std::string& id_literal) {
  // key_name is the name of a constant in the generated scope, componentKey or moduleKey, and goes
  // in unquoted. When mainExport is null nothing is stored and __rsc_functions is not created
  // here.
  std::string p(pad);
  return p + "if (mainExport !== null) {\n" +
         p + "    globalThis[" + std::string(key_name) + "] = mainExport;\n" +
         p + "    globalThis[registrationKey] = mainExport;\n" +
         p + "    globalThis.__rsc_functions = globalThis.__rsc_functions || {};\n" +
         store_functions(p + "    ", id_literal) +
         p + "}\n";
}

// for-in sees just the enumerable properties, so built-ins such as Array are passed over and
// functions assigned to globalThis are found. __rsc_functions must exist before this text runs.
std::string copy_global_functions(std::string_view pad) {
  std::string p(pad);
  return p + "for (const key in globalThis) {\n" +
         p + "    if (typeof globalThis[key] === 'function' && !key.startsWith('__')) globalThis.__rsc_functions[key] = globalThis[key];\n" +
         p + "}\n";
}

// The lookup happens at each property access, so functions registered after the module loaded are
// found too; a registered function wins over a global one of the same name.
constexpr std::string_view kRegistryProxy =
    "export const __registry_proxy = new Proxy({}, {\n"
    "    get(target, prop) {\n"
    "        if (globalThis.__rsc_functions && typeof globalThis.__rsc_functions[prop] === 'function') {\n"
    "            return globalThis.__rsc_functions[prop];\n"
    "        }\n"
    "        if (typeof globalThis[prop] === 'function') return globalThis[prop];\n"
    "        return undefined;\n"
    "    }\n"
    "});\n";

}  // namespace

std::string component_wrapper(std::string_view component_id, const ComponentCode& code) {
  const std::string id = js_string_literal(component_id);
  const std::string key = js_string_literal(registration_key(component_id));
  std::vector<const Export*> named;
  for (const auto& e : code.named) named.push_back(&e);

  // main_name is what the registration text reads, main_expression what the module exports.
  // Without a default export they agree just for a single named one: with a and b, registration
  // sees null while the export is { "a": a, "b": b }.
  std::string main_name = "null", main_expression;
  if (code.default_name) {
    main_name = main_expression = *code.default_name;
  } else if (named.size() == 1) {
    main_name = main_expression = named[0]->local;
  } else if (named.empty()) {
    main_expression = "function() { return null; }";
  } else {
    main_expression = object_literal(named);
  }

  std::string out = "// Transformed ES Module for: " + id + "\n";
  out += "\"use module\"; // Ensure this is treated as a module\n\n";
  out += trim(code.code) + "\n\n";
  out += "(function() {\n";
  out += "    const componentKey = " + id + ";\n";
  out += "    const registrationKey = " + key + ";\n";
  out += "    let mainExport = null;\n";
  out += "    if (typeof " + main_name + " !== 'undefined') mainExport = " + main_name + ";\n";
  out += publish_main_export("    ", "componentKey", id);
  out += "    globalThis.__kelp_manual_register = globalThis.__kelp_manual_register || {};\n";
  // The closure keeps mainExport, so the callback can restore both globals after they were
  // removed; false means there is nothing to restore.
  out += "    globalThis.__kelp_manual_register[componentKey] = function() {\n";
  out += "        if (mainExport === null) return false;\n";
  out += "        globalThis[componentKey] = mainExport;\n";
  out += "        globalThis[registrationKey] = mainExport;\n";
  out += "        return true;\n";
  out += "    };\n";
  out += "})();\n\n";
  out += "export const __kelp_main_export = " + main_expression + ";\n";
  out += "export function __kelp_register() { /* Compatibility stub */ return true; }\n\n";
  out += kRegistryProxy;
  return out;
}

std::string non_jsx_wrapper(std::string_view component_id, const ComponentCode& code) {
  const std::string id = js_string_literal(component_id);
  const std::string key = js_string_literal(registration_key(component_id));
  // Functions first, then constants, each in source order.
  std::vector<const Export*> named;
  // Exports of any other kind are left out, so a module with just such exports and no default one
  // has null as its main expression.
  for (const auto& e : code.named)
    if (e.kind == "function") named.push_back(&e);
  for (const auto& e : code.named)
    if (e.kind == "const") named.push_back(&e);

  std::string main_expression = "null";
  if (code.default_name) main_expression = *code.default_name;
  else if (named.size() == 1) main_expression = named[0]->local;
  else if (named.size() > 1) main_expression = object_literal(named);

  std::string registrations, presence, reregistrations;
  // Three texts per export: the first runs at load and takes functions only, the second fills
  // potentialExports when the main binding is undefined, the third runs in the manual callback
  // when there is no main export. The last two accept any defined value, so a constant 5 passes
  // them but not the first.
  for (const auto* e : named) {
    const std::string name = js_string_literal(e->name);
    registrations += "        // Register individual function: " + name + "\n";
    registrations += "        if (typeof " + e->local + " === 'function') {\n";
    registrations += "            globalThis.__rsc_functions = globalThis.__rsc_functions || {};\n";
    registrations += "            globalThis.__rsc_functions[" + name + "] = " + e->local + ";\n";
    registrations += "        }\n";
    presence += "            if (typeof " + e->local + " !== 'undefined') potentialExports[" + name + "] = " + e->local + ";\n";
    reregistrations += "            if (typeof " + e->local + " !== 'undefined') {\n";
    reregistrations += "                globalThis[" + name + "] = " + e->local + ";\n";
    reregistrations += "                globalThis.__rsc_functions = globalThis.__rsc_functions || {};\n";
    reregistrations += "                globalThis.__rsc_functions[" + name + "] = " + e->local + ";\n";
    reregistrations += "            }\n";
  }

  std::string out = "// Self-registering Non-JSX Module: " + id + "\n";
  out += "\"use module\";\n\n";
  out += "// Original module code\n";
  // The module's code stays outside the try block, so its imports and exports remain at top level
  // and its own errors are not caught below.
  out += code.code;
  out += "\n\n// Self-registration logic\n";
  out += "(function() {\n";
  out += "    try {\n";
  out += "        const moduleKey = " + id + ";\n";
  out += "        const registrationKey = " + key + ";\n";
  out += "        let mainExport = null;\n";
  out += "        const exportedFunctions = {};\n";
  out += "        globalThis.__rsc_functions = globalThis.__rsc_functions || {};\n";
  out += registrations;
  // typeof does not throw for an undeclared name. For null or an object literal the test holds, so
  // the else branch serves a single name that is undeclared or undefined; there one usable export
  // becomes the main one by itself, several become an object.
  out += "        if (typeof " + main_expression + " !== 'undefined') {\n";
  out += "            mainExport = " + main_expression + ";\n";
  out += "        } else {\n";
  out += "            const potentialExports = {};\n";
  out += presence;
  out += "            const keys = Object.keys(potentialExports);\n";
  out += "            if (keys.length === 1) mainExport = potentialExports[keys[0]];\n";
  out += "            else if (keys.length > 1) mainExport = potentialExports;\n";
  out += "        }\n";
  out += publish_main_export("        ", "moduleKey", id);
  out += copy_global_functions("        ");
  out += "        globalThis.__kelp_manual_register = globalThis.__kelp_manual_register || {};\n";
  out += "        globalThis.__kelp_manual_register[moduleKey] = function() {\n";
  out += "            if (mainExport !== null) {\n";
  out += "                globalThis[moduleKey] = mainExport;\n";
  out += "                globalThis[registrationKey] = mainExport;\n";
  out += "                return true;\n";
  out += "            }\n";
  out += reregistrations;
  out += copy_global_functions("            ");
  // Last resort without a main export: the whole function table, shared through globalThis, stands
  // in for the module.
  out += "            if (Object.keys(globalThis.__rsc_functions).length > 0) {\n";
  out += "                globalThis[moduleKey] = globalThis.__rsc_functions;\n";
  out += "                globalThis[registrationKey] = globalThis.__rsc_functions;\n";
  out += "                return true;\n";
  out += "            }\n";
  out += "            return false;\n";
  out += "        };\n";
  // An error during registration does not fail the module; the function table is still created and
  // filled from globalThis.
  out += "    } catch (error) {\n";
  out += "        globalThis.__rsc_functions = globalThis.__rsc_functions || {};\n";
  out += "        globalThis.__rsc_modules = globalThis.__rsc_modules || {};\n";
  out += copy_global_functions("        ");
  out += "    }\n";
  out += "})();\n";
  return out;
}

}  // namespace kelp::rsc
