// JavaScript texts served in place of Node built-ins, React, unresolved
// packages and modules whose code is not in the loader yet. Names go into
// the texts as string literals only.
#pragma once

#include <string>
#include <string_view>

namespace kelp::runtime::builtin_sources {

std::string fs_bridge();
std::string process_bridge();
std::string path_module();
std::string node_builtin_stub(std::string_view name);
std::string react_stub();
std::string package_stub(std::string_view package_path);
std::string loader_stub(std::string_view component_id);
std::string fallback_module(std::string_view module_name);
std::string component_stub(std::string_view component_name);

}  // namespace kelp::runtime::builtin_sources
