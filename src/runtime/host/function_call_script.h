// The script that `execute_function` sends: looks a global function up by
// name and calls it with the arguments spread.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

namespace kelp::runtime {

// "exec_func_" + name + ".js"
std::string function_call_script_name(std::string_view function_name);

// The call template, with the JSON text of `args` carried in a single-quoted
// JavaScript string literal that JSON.parse gets back unchanged.
std::string function_call_script(std::string_view function_name, const json::Array& args);

// Escapes `text` for the inside of a single- or double-quoted JavaScript
// string literal: backslash, both quotes, CR, LF, U+2028 and U+2029.
std::string escape_js_string(std::string_view text);

}  // namespace kelp::runtime
