/*
 * Builds the JavaScript text that calls a global function with JSON arguments, and the script name
 * to go with it. The arguments are serialized, escaped into a string literal and parsed back when
 * the script runs.
 */
#include "runtime/host/function_call_script.h"

namespace kelp::runtime {

std::string function_call_script_name(std::string_view function_name) {
  std::string out = "exec_func_";
  out += function_name;
  out += ".js";
  return out;
}

std::string escape_js_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Each `continue` goes on with the outer loop, skipping the plain append at its end.
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\'': out += "\\'"; continue;
      case '"': out += "\\\""; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end a line inside older literals.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes of the character; the loop's own step passes the first.
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::string function_call_script(std::string_view function_name, const json::Array& args) {
  const std::string fn(function_name);
  const std::string pad16(16, ' '), pad20(20, ' '), pad24(24, ' '), pad28(28, ' ');
  std::string s = "\n";
  s += pad16 + "(function() {\n";
  s += pad20 + "try {\n";
  // The argument list ["it's"] becomes '["it\'s"]'; unescaped, its apostrophe would end the
  // literal.
  s += pad24 + "const args = JSON.parse('" + escape_js_string(json::to_string(json::Value(args))) + "');\n";
  s += "\n";
  s += pad24 + "if (typeof " + fn + " !== 'function') {\n";
  s += pad28 + "throw new Error(\"Function not found: " + fn + "\");\n";
  s += pad24 + "}\n";
  s += "\n";
  s += pad24 + "return " + fn + "(...args);\n";
  s += pad20 + "} catch (e) {\n";
  // A missing function is reported through here too: "Error executing function: Function not
  // found: f".
  s += pad24 + "throw new Error(`Error executing function: ${e.message}`);\n";
  s += pad20 + "}\n";
  s += pad16 + "})();\n";
  s += pad16;
  return s;
}

}  // namespace kelp::runtime
