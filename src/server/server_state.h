// What the stateful route handlers share; each request gets its own copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "server/config/config.h"
#include "server/render_backend.h"
#include "util/async_mutex.h"

namespace kelp {

// The one renderer, reachable only through its mutex once shared.
struct RendererCell {
  explicit RendererCell(std::unique_ptr<RenderBackend> backend) : renderer(std::move(backend)) {}
  async::AsyncMutex mutex;
  std::unique_ptr<RenderBackend> renderer;
};

struct ServerState {
  std::shared_ptr<RendererCell> renderer;
  std::shared_ptr<const Config> config;
  std::shared_ptr<std::atomic<std::uint64_t>> request_count;
  std::chrono::steady_clock::time_point start_time;
};

ServerState make_server_state(std::unique_ptr<RenderBackend> renderer, const Config& config);

}  // namespace kelp
