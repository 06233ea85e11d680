// The steps of registration and loading that the lookup and the dependency
// registration share with register_component.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rsc/renderer/rsc_renderer.h"

namespace kelp::rsc {

inline constexpr std::string_view kRendererLog = "kelp::rsc::renderer";

struct ComponentOrigin {
  // The file the source was read from, when it came from disk.
  std::optional<std::string> file_name;
  // Relative import specifier -> id of the component registered for it.
  std::map<std::string, std::string> import_targets;
  // A module of functions and values rather than a component.
  bool module_only = false;
  // The specifier to add the module under, chosen before its imports were
  // registered (so an import cycle can name it); a new one when absent.
  std::optional<std::string> module_specifier;
  // Specifiers chosen for components not recorded yet, by id.
  std::map<std::string, std::string> pending_specifiers;
};

// Transforms the source (its linked imports pointing at their components'
// current modules), records it unloaded and adds its module under a new
// versioned specifier.
RendererOp<void> add_component_module(RscRenderer& renderer, std::string component_id, std::string source,
                                      ComponentOrigin origin = {});

// Runs the verification script and reads its verdict.
RendererOp<void> verify_component(RscRenderer& renderer, std::string component_id, std::string script);

// "file:///kelp_component/" + id + ".js": the form the host stores a
// component's module under (the loader's own helper sits below the host).
inline std::string component_specifier(std::string_view component_id) {
  return "file:///kelp_component/" + std::string(component_id) + ".js";
}

// "file:///kelp_component/" + id + ".js?v=" + a version no earlier module
// of this registry had.
std::string next_module_specifier(RscRenderer& renderer, std::string_view component_id);

}  // namespace kelp::rsc
