// Module texts the host makes from named scripts, and adding them to a
// loader.
#pragma once

#include <string>
#include <string_view>

namespace kelp::runtime {

class HostModuleLoader;

// Turns a script into a module text: comments out 'use server' directives,
// marks the text as a module and appends an exported `__kelp_register` that
// publishes the module's default value under globalThis[name].
std::string wrap_server_module(std::string_view code, std::string_view name);

// Whether `s` can be used as a JavaScript identifier (ASCII subset).
bool is_plain_identifier(std::string_view s);

// Stores `code` under `specifier` at once, so the next load serves it; an
// internal module also gets a "module_added" record in the value cache.
void add_module_code(HostModuleLoader& loader, std::string_view specifier, std::string code);

}  // namespace kelp::runtime
