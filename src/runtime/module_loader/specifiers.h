// The specifier forms that the loader, the host and the renderer share.
#pragma once

#include <string>
#include <string_view>

namespace kelp::runtime {

inline constexpr std::string_view kComponentPrefix = "file:///kelp_component/";
inline constexpr std::string_view kInternalPrefix = "kelp_internal";
inline constexpr std::string_view kStreamingPrefix = "kelp_internal_streaming";
inline constexpr std::string_view kReactSpecifier = "file:///node_modules/react/esm/react.development.js";

// "file:///kelp_component/" + id + ".js"
std::string component_module_specifier(std::string_view component_id);

// "file:///" + prefix + "/" + name (every ".js" removed, then every "/" made
// "_") + ".js". So "a/b.js" and "a_b" share one specifier.
std::string internal_module_specifier(std::string_view name, std::string_view prefix);

// The id between "file:///kelp_component/" and a final ".js"; otherwise the
// whole specifier (so a versioned specifier is its own id).
std::string component_id_from_specifier(std::string_view specifier);

}  // namespace kelp::runtime
