#include "runtime/host/internal_modules.h"

#include "util/json.h"

namespace kelp::runtime {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// The name goes into the text as a string literal; quoting it keeps a name
// holding quotes or backslashes from changing the module's code.
std::string quoted(std::string_view name) {
  std::string out;
  json::append_quoted(out, name);
  return out;
}

// The part after the last "/", up to its first ".".
std::string_view stem_of(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return name;
}

// The exported `__kelp_register` around `body`; a throwing body logs and
// answers false.
std::string register_function(std::string_view body) {
  std::string out = "export function __kelp_register() {\n  try {\n";
  out += body;
  out += "  } catch (error) {\n";
  out += "    console.error(\"Failed to register module:\", error);\n";
  out += "    return false;\n";
  out += "  }\n}\n";
  return out;
}

std::string default_export_appendix(std::string_view name) {
  const std::string_view stem = stem_of(name);
  // A stem that is no identifier cannot name a binding; the value is null then
  // and the constant gets a neutral name, so the name never becomes code.
  const bool usable = is_plain_identifier(stem);
  const std::string holder = (usable ? std::string(stem) : std::string("__kelp_module")) + "_exports";
  const std::string value =
      usable ? "typeof " + std::string(stem) + " !== \"undefined\" ? " + std::string(stem) + " : null"
             : std::string("null");
  std::string out = "\n\nconst " + holder + " = { default: " + value + " };\n";
  out += "export default " + holder + ".default;\n";
  out += register_function("    const value = " + holder + ".default;\n"
                           "    if (value) {\n"
                           "      globalThis[" + quoted(name) + "] = value;\n"
                           "      return true;\n"
                           "    }\n"
                           "    return false;\n");
  return out;
}

std::string method_appendix(std::string_view name) {
  return "\n\n" + register_function("    if (typeof this.default !== \"undefined\") {\n"
                                     "      globalThis[" + quoted(name) + "] = this.default;\n"
                                     "    }\n"
                                     "    return true;\n");
}

}  // namespace

std::string internal_module_specifier(std::string_view name, std::string_view prefix) {
  std::string stem = replace_all(std::string(name), ".js", "");
  stem = replace_all(std::move(stem), "/", "_");
  std::string out = "file:///";
  out += prefix;
  out += '/';
  out += stem;
  out += ".js";
  return out;
}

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
  const bool marked = text.find("\"use module\"") != std::string::npos ||
                      text.find("'use module'") != std::string::npos;
  const bool exporting = text.find("export ") != std::string::npos;

  std::string out;
  if (!marked) out = "\"use module\";\n\n";
  out += text;
  if (!exporting)
    out += default_export_appendix(name);
  else if (text.find("__kelp_register") == std::string::npos)
    out += method_appendix(name);
  return out;
}

}  // namespace kelp::runtime
