// Records of client components: what an import row names, and the root of a
// payload whose component is itself a client component.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/rsc_tree.h"

namespace kelp::wire {

struct ClientComponentInfo {
  std::string id;
  std::string module_path;
  std::map<std::string, std::string> properties;  // "chunk" -> "client<n>"
  std::vector<std::string> export_names;
};

struct ClientElement {
  std::string id;
  std::optional<PropsMap> props;
};

ClientElement new_client_element(std::string_view id, std::optional<PropsMap> props);

// File name of a module path up to its first ".": /src/Counter.client.tsx -> Counter.
std::string client_component_name(std::string_view module_path);

}  // namespace kelp::wire
