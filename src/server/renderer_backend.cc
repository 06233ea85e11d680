// The renderer construction builds: the program's runtime started from the
// environment, proven by "extension-checks" before it counts as initialized.
#include <utility>

#include "runtime/host/runtime_handle.h"
#include "server/extension_checks.h"
#include "server/render_backend.h"

namespace kelp {

namespace {

class RuntimeRenderer final : public RenderBackend {
 public:
  explicit RuntimeRenderer(runtime::JsRuntimeHandle runtime) : runtime_(std::move(runtime)) {}

  boost::asio::awaitable<Result<void, ServerError>> initialize() override {
    if (initialized_) co_return Ok{};
    // The first call into the runtime: it starts the JavaScript thread.
    auto checked = co_await runtime::execute_script_with_timeout(runtime_, std::string(kExtensionChecksName),
                                                                 std::string(kExtensionChecksScript));
    if (!checked) co_return Err(std::move(checked).error());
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
  runtime::JsRuntimeHandle runtime_;
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<RenderBackend> make_render_backend(RendererSettings, EnvMap env) {
  return std::make_unique<RuntimeRenderer>(runtime::create_js_runtime(std::move(env)));
}

}  // namespace kelp
