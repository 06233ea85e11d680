// The unit of registration of a runtime instance.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/op.h"

namespace kelp::runtime {

struct ExtensionModule {
  std::string specifier;              // "ext:<extension>/<file>"
  std::optional<std::string> source;  // none when the file is not in the executable
};

struct Extension {
  std::string name;
  std::vector<std::string> dependencies;  // names that must come earlier in the list
  std::vector<ExtensionModule> modules;
  std::optional<std::string> entry_module;  // one of `modules`, evaluated at start
  std::vector<OpDecl> ops;
  std::function<void(OpState&)> op_state_init;
  OpMiddleware middleware;
};

// "ext:<extension>/<file>" with the source compiled from js/<extension>/<file>.
ExtensionModule embedded_module(std::string_view extension, std::string_view file);

}  // namespace kelp::runtime
