#include "server/render_backend.h"

namespace kelp {

namespace {

class UnavailableRenderer final : public RenderBackend {
 public:
  boost::asio::awaitable<Result<void, ServerError>> initialize() override {
    initialized_ = true;
    co_return Ok{};
  }
  bool initialized() const override { return initialized_; }

  boost::asio::awaitable<Result<std::string, ServerError>> render(std::string component_id,
                                                                  std::optional<std::string>) override {
    co_return Err(ServerError::not_found("Component not registered: " + component_id));
  }

  std::vector<std::string> list_component_ids() override { return {}; }

 private:
  bool initialized_ = false;
};

}  // namespace

boost::asio::awaitable<Result<std::string, ServerError>> RenderBackend::render(std::string component_id,
                                                                              std::optional<std::string> props_json,
                                                                              std::function<void()> runtime_done) {
  auto payload = co_await render(std::move(component_id), std::move(props_json));
  if (runtime_done) runtime_done();
  co_return payload;
}

boost::asio::awaitable<Result<void, ServerError>> RenderBackend::register_component(std::string, std::string) {
  co_return Err(ServerError::internal("Component registration is not available"));
}

bool RenderBackend::register_client_component(const std::string&, const std::string&, const std::string&) {
  return false;
}

RendererSettings renderer_settings(const Config& config) {
  return {50, 8000, config.rsc.script_execution_timeout_ms, 50, 1000};
}

std::unique_ptr<RenderBackend> make_render_backend(RendererSettings, EnvMap) {
  return std::make_unique<UnavailableRenderer>();
}

}  // namespace kelp
