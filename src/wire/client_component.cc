/*
 * Small value builders for client component records, keeping no state between calls.
 */
#include "wire/client_component.h"

#include <utility>

namespace kelp::wire {

ClientElement new_client_element(std::string_view id, std::optional<PropsMap> props) {
  return ClientElement{std::string(id), std::move(props)};
}

std::string client_component_name(std::string_view module_path) {
  if (auto slash = module_path.rfind('/'); slash != std::string_view::npos)
    module_path.remove_prefix(slash + 1);
  // With no '.', find gives npos and the whole file name is kept.
  return std::string(module_path.substr(0, module_path.find('.')));
}

}  // namespace kelp::wire
