// Module texts and specifiers the runtime host makes from named scripts.
#pragma once

#include <string>
#include <string_view>

namespace kelp::runtime {

inline constexpr std::string_view kInternalPrefix = "kelp_internal";
inline constexpr std::string_view kStreamingPrefix = "kelp_internal_streaming";

// "file:///" + prefix + "/" + name (every ".js" removed, then every "/" made
// "_") + ".js". So "a/b.js" and "a_b" share one specifier.
std::string internal_module_specifier(std::string_view name, std::string_view prefix);

// Turns a script into a module text: comments out 'use server' directives,
// marks the text as a module and appends an exported `__kelp_register` that
// publishes the module's default value under globalThis[name].
std::string wrap_server_module(std::string_view code, std::string_view name);

// Whether `s` can be used as a JavaScript identifier (ASCII subset).
bool is_plain_identifier(std::string_view s);

}  // namespace kelp::runtime
