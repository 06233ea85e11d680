/*
 * Builds module texts by editing and appending JavaScript source as plain text, without parsing
 * it. wrap_server_module disables the server directives, then chooses an appendix by whether the
 * text already exports something: a default export with a register function, the register function
 * alone, or nothing. The generated code runs later, inside the script engine, and publishes its
 * value on globalThis. add_module_code is separate: it hands a finished text to the loader and,
 * for internal modules, leaves a record in the value cache.
 */
#include "runtime/module_loader/server_module.h"

#include <algorithm>
#include <chrono>

#include "runtime/module_loader/module_loader.h"
#include "util/js_literal.h"
#include "util/json.h"
#include "util/text.h"

namespace kelp::runtime {
namespace {

// The part after the last "/", up to its first ".".
std::string_view stem_of(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return name;
}

// The exported `__kelp_register` around `body`; a throwing body logs and
// answers false.
std::string register_function(std::string_view body) {
  // `body` lands inside the try block, so it must be whole statements ending in a newline, and it
  // has to return its own answer on success.
  std::string out = "export function __kelp_register() {\n  try {\n";
  out += body;
  out += "  } catch (error) {\n";
  out += "    console.error(\"Failed to register module:\", error);\n";
  out += "    return false;\n";
  out += "  }\n}\n";
  return out;
}

bool reserved_word(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "arguments", "await",  "break",   "case",   "catch",      "class",     "const",   "continue", "debugger",
      "default",   "delete", "do",      "else",   "enum",       "eval",      "export",  "extends",  "false",
      "finally",   "for",    "function", "if",    "implements", "import",    "in",      "instanceof",
      "interface", "let",    "new",     "null",   "package",    "private",   "protected", "public", "return",
      "static",    "super",  "switch",  "this",   "throw",      "true",      "try",     "typeof",   "var",
      "void",      "while",  "with",    "yield"};
  for (auto word : kWords)
    if (s == word) return true;
  return false;
}

// The stem as a binding name: characters outside [A-Za-z0-9_$] become '_',
// a leading digit or a reserved word gets a '_' in front.
std::string binding_name(std::string_view stem) {
  std::string out(stem);
  // Works byte by byte, so a two-byte UTF-8 letter becomes "__". "my-card" gives "my_card",
  // "9lives" gives "_9lives" and "class" gives "_class"; an empty stem stays empty.
  for (char& c : out)
    if (!is_plain_identifier(std::string_view(&c, 1)) && !(c >= '0' && c <= '9')) c = '_';
  if (!out.empty() && ((out[0] >= '0' && out[0] <= '9') || reserved_word(out))) out.insert(out.begin(), '_');
  return out;
}

// For "ui/my-card.tsx" this emits `const my_card_exports = { default: typeof my_card !==
// "undefined" ? my_card : null };`. The typeof test keeps a script that declares no such binding
// from throwing when it loads. The register function then returns false for null or any other
// falsy value and publishes nothing.
std::string default_export_appendix(std::string_view name) {
  // The stem names the binding that holds the module's value; an empty stem
  // names none, and the value is null.
  const std::string stem = binding_name(stem_of(name));
  const bool usable = !stem.empty();
  const std::string holder = (usable ? stem : std::string("__kelp_module")) + "_exports";
  const std::string value = usable ? "typeof " + stem + " !== \"undefined\" ? " + stem + " : null" : std::string("null");
  std::string out = "\n\nconst " + holder + " = { default: " + value + " };\n";
  out += "export default " + holder + ".default;\n";
  out += register_function("    const value = " + holder + ".default;\n"
                           "    if (value) {\n"
                           "      globalThis[" + js_string_literal(name) + "] = value;\n"
                           "      return true;\n"
                           "    }\n"
                           "    return false;\n");
  return out;
}

// Reads the default export through `this`, so the function has to be called as a method of the
// module namespace. Called bare, `this` is undefined in a module, the access throws, and the catch
// block logs and returns false.
std::string method_appendix(std::string_view name) {
  return "\n\n" + register_function("    if (typeof this.default !== \"undefined\") {\n"
                                     "      globalThis[" + js_string_literal(name) + "] = this.default;\n"
                                     "    }\n"
                                     "    return true;\n");
}

}  // namespace

// Looks at characters only, so "class" passes; binding_name tests reserved words separately, and
// also calls this with single characters.
bool is_plain_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  if (!start(s[0])) return false;
  for (char c : s.substr(1))
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::string wrap_server_module(std::string_view code, std::string_view name) {
  std::string text = replace_all(std::string(code), "'use server'", "// 'use server' directive removed");
  text = replace_all(std::move(text), "\"use server\"", "// \"use server\" directive removed");
  // Searched after the directives are replaced and anywhere in the text, so the marker is not
  // added twice to a module that carries it.
  const bool marked = text.find("\"use module\"") != std::string::npos ||
                      text.find("'use module'") != std::string::npos;
  const bool exporting = text.find("export ") != std::string::npos;

  std::string out;
  if (!marked) out = "\"use module\";\n\n";
  out += text;
  // A text that exports and already mentions __kelp_register gets no appendix, since a second
  // export of that name would be a syntax error.
  if (!exporting)
    out += default_export_appendix(name);
  else if (text.find("__kelp_register") == std::string::npos)
    out += method_appendix(name);
  return out;
}

void add_module_code(HostModuleLoader& loader, std::string_view specifier, std::string code) {
  loader.store_module_code(specifier, std::move(code));
  if (specifier.find("/kelp_internal/") == std::string_view::npos) return;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch gives 0 rather than a negative timestamp.
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  json::Object record;
  record["status"] = "module_added";
  record["specifier"] = specifier;
  record["timestamp"] = ms;
  loader.store_cached_value(specifier, std::move(record));
}

}  // namespace kelp::runtime
