/*
 * Gives RenderBackend fallback bodies: a render that signals once its payload is finished, and
 * registrations that decline. The header declares these members pure virtual, so a concrete
 * backend must still override them and reaches these bodies only through a qualified call.
 */
#include "server/render_backend.h"

namespace kelp {

boost::asio::awaitable<Result<std::string, ServerError>> RenderBackend::render(std::string component_id,
                                                                              std::optional<std::string> props_json,
                                                                              std::function<void()> runtime_done) {
  auto payload = co_await render(std::move(component_id), std::move(props_json));
  // Runs after a failed render as well; an empty function is skipped.
  if (runtime_done) runtime_done();
  co_return payload;
}

boost::asio::awaitable<Result<void, ServerError>> RenderBackend::register_component(std::string, std::string) {
  co_return Err(ServerError::internal("Component registration is not available"));
}

bool RenderBackend::register_client_component(const std::string&, const std::string&, const std::string&) {
  return false;
}

}  // namespace kelp
