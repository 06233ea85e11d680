#include "server/render_backend.h"

namespace kelp {

boost::asio::awaitable<Result<void, ServerError>> RenderBackend::register_component(std::string, std::string) {
  co_return Err(ServerError::internal("Component registration is not available"));
}

bool RenderBackend::register_client_component(const std::string&, const std::string&, const std::string&) {
  return false;
}

RendererSettings renderer_settings(const Config& config) {
  return {50, 8000, config.rsc.script_execution_timeout_ms, 50, 1000};
}

}  // namespace kelp
