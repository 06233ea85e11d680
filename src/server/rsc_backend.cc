/*
 * Connects the backend interface to the RSC renderer by passing calls on to the rsc functions with
 * the one renderer it holds. initialize() has to succeed before initialized() turns true, and a
 * lookup first restores components lost to a runtime restart.
 */
#include "server/rsc_backend.h"

#include "rsc/renderer/render_rsc.h"
#include "server/extension_checks.h"

namespace kelp {

boost::asio::awaitable<Result<void, ServerError>> RscRendererBackend::initialize() {
  auto checked = co_await runtime::execute_script_with_timeout(renderer_->runtime, std::string(kExtensionChecksName),
                                                               std::string(kExtensionChecksScript));
  // Returning here leaves `initialized` false, so a failed check never makes the renderer look
  // ready.
  if (!checked) co_return Err(std::move(checked).error());
  renderer_->initialized = true;
  co_return Ok{};
}

boost::asio::awaitable<Result<std::string, ServerError>> RscRendererBackend::render(
    std::string component_id, std::optional<std::string> props_json) {
  co_return co_await rsc::render_rsc(*renderer_, std::move(component_id), std::move(props_json));
}

boost::asio::awaitable<Result<std::string, ServerError>> RscRendererBackend::find_component(
    std::string component_id) {
  // Components come back first when the runtime was rebuilt since they loaded.
  if (auto reloaded = co_await rsc::reload_after_restart(*renderer_); !reloaded)
    co_return Err(std::move(reloaded).error());
  // Reached only when the reload succeeded; a reload error is returned as the lookup's own.
  co_return co_await rsc::find_component(*renderer_, std::move(component_id));
}

boost::asio::awaitable<Result<void, ServerError>> RscRendererBackend::load_component(std::string component_id) {
  co_return co_await rsc::load_component(*renderer_, std::move(component_id));
}

}  // namespace kelp
