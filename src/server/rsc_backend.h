// The renderer backend over the RSC renderer: start-up check, single
// renders, listing, and the stream route's lookup, load and runtime.
#pragma once

#include <memory>

#include "rsc/renderer/rsc_renderer.h"
#include "server/render_backend.h"

namespace kelp {

// Forwards backend calls to one RscRenderer, which must not be null because the methods
// dereference it unchecked. The ready flag and the runtime live in that renderer, so other holders
// of the pointer see the same state. No lock is taken here; shared use goes through the mutex in
// RendererCell.
class RscRendererBackend final : public RenderBackend {
 public:
  explicit RscRendererBackend(std::shared_ptr<rsc::RscRenderer> renderer) : renderer_(std::move(renderer)) {}

  boost::asio::awaitable<Result<void, ServerError>> initialize() override;
  bool initialized() const override { return renderer_->initialized; }
  boost::asio::awaitable<Result<std::string, ServerError>> render(std::string component_id,
                                                                  std::optional<std::string> props_json) override;
  std::vector<std::string> list_component_ids() override { return rsc::list_component_ids(*renderer_); }

  boost::asio::awaitable<Result<std::string, ServerError>> find_component(std::string component_id) override;
  boost::asio::awaitable<Result<void, ServerError>> load_component(std::string component_id) override;
  // Holds a value for this backend in every case; the optional comes from the interface.
  std::optional<runtime::JsRuntimeHandle> runtime() const override { return renderer_->runtime; }

  rsc::RscRenderer& renderer() { return *renderer_; }

 private:
  std::shared_ptr<rsc::RscRenderer> renderer_;
};

}  // namespace kelp
