// Declaring client components and listing what is registered.
#include "rsc/renderer/component_loading.h"
#include "util/log.h"

namespace kelp::rsc {

void register_client_component_in_renderer(RscRenderer& renderer, std::string_view component_id,
                                           std::string_view file_path, std::string_view export_name) {
  log::info(kRendererLog, "Registering client component in renderer: {} from {} with export {}", component_id,
            file_path, export_name);
  // Held until the function returns, so no thread that takes this lock can find the component
  // marked in the registry before the serializer knows it too.
  std::lock_guard registry_lock(renderer.registry->mutex);
  renderer.registry->registry.mark_client_component(component_id, file_path, export_name);
  // Taken while the registry lock is held; code that needs both must keep this order, or two
  // threads could deadlock.
  std::lock_guard serializer_lock(renderer.serializer->mutex);
  renderer.serializer->serializer.register_client_component(component_id, file_path, export_name);
  log::info(kRendererLog, "Client component '{}' registered successfully", component_id);
}

// The ids are returned by value, so the list is a snapshot that later registrations do not change.
std::vector<std::string> list_component_ids(RscRenderer& renderer) {
  std::lock_guard lock(renderer.registry->mutex);
  return renderer.registry->registry.ids();
}

}  // namespace kelp::rsc
