// The base of the renderer stand-ins: ready at once, and refusing whatever a
// stand-in takes no part in, as a renderer without the component would.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/render_backend.h"

namespace kelp::testing_http {

// A derived class overrides just the calls its test needs. Refusals come back as error values in
// the Result, not as exceptions, so callers take their ordinary failure path. There is no override
// of render here, so that is left to the derived class.
class StandInBackend : public RenderBackend {
 public:
  boost::asio::awaitable<Result<void, ServerError>> initialize() override { co_return Ok{}; }
  bool initialized() const override { return true; }
  std::vector<std::string> list_component_ids() override { return {}; }
  boost::asio::awaitable<Result<std::string, ServerError>> find_component(std::string id) override {
    co_return Err(ServerError::not_found("Component not found: " + id));
  }
  boost::asio::awaitable<Result<void, ServerError>> load_component(std::string id) override {
    co_return Err(ServerError::not_found("Component not registered: " + id));
  }
  boost::asio::awaitable<Result<wire::ChunkReceiver, ServerError>> open_stream(std::string id,
                                                                               std::optional<std::string>) override {
    co_return Err(ServerError::not_found("Component not registered: " + id));
  }
  boost::asio::awaitable<Result<void, ServerError>> register_component(std::string, std::string) override {
    co_return Err(ServerError::internal("Component registration is not available"));
  }
  bool register_client_component(const std::string&, const std::string&, const std::string&) override {
    // There is no Result here to carry a reason, so false is the whole refusal.
    return false;
  }
  void clear_script_cache() override {}
};

}  // namespace kelp::testing_http
