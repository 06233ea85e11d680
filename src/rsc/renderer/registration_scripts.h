// The short named scripts through which the renderer prepares, loads and
// checks components in the runtime. Every outside text (ids, specifiers,
// global names) goes in as a JavaScript string literal; dependency lists as
// JSON text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelp::rsc {

class RscRenderer;

// Creates the renderer layer's global registries once per runtime instance.
std::string build_bootstrap_script();
// Deletes what an earlier registration of the id left on the global object,
// its registration key included.
std::string build_cache_clear_script(std::string_view component_id);
std::string build_namespace_script(std::string_view component_id);
std::string build_current_component_script(std::string_view component_id);

enum class LoadScriptKind { ImportModule, RegisterDependencies };
// ImportModule: `text` is the module specifier; the script imports it,
// registers its namespace under the id and records the outcome, failure
// included, for the verification script; its promise always resolves.
// RegisterDependencies: `text` is a JSON array of import specifiers.
std::string build_load_script(std::string_view component_id, LoadScriptKind kind, std::string text);
// Succeeds when the component is reachable from JavaScript and its last
// import did not fail; otherwise reports that import's error.
std::string build_verify_script(std::string_view component_id, std::string_view hashed_name);

// Render preparation, cached per id.
std::string build_environment_script(std::string_view component_id);
std::string build_isolation_script(std::string_view component_id);
std::string load_environment_script(RscRenderer& renderer, const std::string& cache_key, std::string_view component_id);
std::string load_isolation_script(RscRenderer& renderer, const std::string& cache_key, std::string_view component_id);

// JSON array of strings.
std::string json_string_array(const std::vector<std::string>& items);

}  // namespace kelp::rsc
