// The RSC renderer behind the server's render backend: proven by
// "extension-checks" before it counts as initialized.
#include "server/renderer_backend.h"

#include <mutex>
#include <utility>

#include "rsc/renderer/render_rsc.h"
#include "rsc/streaming/streaming_renderer.h"
#include "runtime/host/runtime_handle.h"
#include "server/config/global_config.h"
#include "server/extension_checks.h"

namespace kelp {

namespace {

// Forwards each call to the rsc functions over one shared renderer. The `initialized` flag lives
// in that renderer and not here, so two backends over the same renderer see the same value. Apart
// from the serializer's mutex it takes no lock itself and relies on the caller's exclusive hold.
class RscRenderBackend final : public RenderBackend {
 public:
  explicit RscRenderBackend(std::shared_ptr<rsc::RscRenderer> renderer) : renderer_(std::move(renderer)) {}

  boost::asio::awaitable<Result<void, ServerError>> initialize() override {
    // A repeated call returns at once, without running the script again.
    if (renderer_->initialized) co_return Ok{};
    // The first call into the runtime: it starts the JavaScript thread.
    auto checked = co_await runtime::execute_script_with_timeout(
        renderer_->runtime, std::string(kExtensionChecksName), std::string(kExtensionChecksScript));
    if (!checked) co_return Err(std::move(checked).error());
    // Set only after the script has passed, so a failed attempt leaves the flag false and a later
    // call runs the checks again.
    renderer_->initialized = true;
    co_return Ok{};
  }
  bool initialized() const override { return renderer_->initialized; }

  boost::asio::awaitable<Result<std::string, ServerError>> render(std::string component_id,
                                                                  std::optional<std::string> props,
                                                                  std::function<void()> runtime_done) override {
    // The callback is passed down and not called here, which leaves the moment of release to
    // render_rsc().
    co_return co_await rsc::render_rsc(*renderer_, std::move(component_id), std::move(props), std::move(runtime_done));
  }

  std::vector<std::string> list_component_ids() override { return rsc::list_component_ids(*renderer_); }

  // A failed reload ends the call before any lookup. load_component() and open_stream() do not
  // reload themselves, so the stream route has to come through here first.
  boost::asio::awaitable<Result<std::string, ServerError>> find_component(std::string component_id) override {
    // Components come back first when the runtime was rebuilt since they loaded.
    if (auto reloaded = co_await rsc::reload_after_restart(*renderer_); !reloaded)
      co_return Err(std::move(reloaded).error());
    co_return co_await rsc::find_component(*renderer_, std::move(component_id));
  }

  boost::asio::awaitable<Result<void, ServerError>> load_component(std::string component_id) override {
    co_return co_await rsc::load_component(*renderer_, std::move(component_id));
  }

  boost::asio::awaitable<Result<wire::ChunkReceiver, ServerError>> open_stream(
      std::string registered_id, std::optional<std::string> props_json) override {
    // Dropped before the answer, so the stream can end once its promises have.
    rsc::streaming::StreamingRenderer streaming(renderer_->runtime, renderer_->settings.script_execution_timeout_ms);
    // Awaited inside this function so that `streaming` stays alive until the stream is open;
    // returning the inner awaitable directly would destroy it too early. The id must be the one
    // find_component() answered, not the one requested.
    co_return co_await streaming.stream_component(std::move(registered_id), std::move(props_json));
  }

  boost::asio::awaitable<Result<void, ServerError>> register_component(std::string component_id,
                                                                       std::string source) override {
    co_return co_await rsc::register_component(*renderer_, std::move(component_id), std::move(source));
  }

  bool register_client_component(const std::string& component_id, const std::string& file_path,
                                 const std::string& export_name) override {
    // This call's result is not used, so the answer is read back from the serializer. The lock
    // covers only that read and lasts until the return value is computed; there is no suspension
    // while it is held.
    rsc::register_client_component_in_renderer(*renderer_, component_id, file_path, export_name);
    std::lock_guard lock(renderer_->serializer->mutex);
    return renderer_->serializer->serializer.has_client_component(component_id);
  }

  void clear_script_cache() override { rsc::forward_to_inner(*renderer_); }

 private:
  std::shared_ptr<rsc::RscRenderer> renderer_;
};

}  // namespace

// Wraps a renderer that already exists. Ownership is shared, so a caller that kept its own pointer
// works on the same renderer as the backend.
std::unique_ptr<RenderBackend> make_rsc_render_backend(std::shared_ptr<rsc::RscRenderer> renderer) {
  return std::make_unique<RscRenderBackend>(std::move(renderer));
}

rsc::RendererSettings renderer_settings(const Config& config) {
  // Filled by position, so the order must follow the members of RendererSettings. Only the third
  // value comes from the config: a timeout of 5000 gives {50, 8000, 5000, 50, 1000}.
  return {50, 8000, config.rsc.script_execution_timeout_ms, 50, 1000};
}

std::unique_ptr<RenderBackend> make_rsc_render_backend(rsc::RendererSettings settings, runtime::EnvMap env) {
  auto renderer = rsc::new_rsc_renderer(runtime::create_js_runtime(std::move(env)), settings);
  // Sources are registered from disk on demand only in development.
  const Config* config = global_config();
  // Without a global config the flag is false, the same as outside production mode. It has to be
  // set before the next line, which gives the pointer away.
  renderer->production = config != nullptr && config->mode == ServerMode::Production;
  return make_rsc_render_backend(std::move(renderer));
}

}  // namespace kelp
