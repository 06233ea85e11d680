// The real server on an ephemeral port, served by four threads until the
// object goes away.
#pragma once

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rsc/renderer/rsc_renderer.h"
#include "runtime/host/runtime_handle.h"
#include "server/renderer_backend.h"
#include "server/server.h"
#include "table_component.h"

namespace bench {

// The result of `op`, run to its end on an io_context of its own.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  auto wrap = [](boost::asio::awaitable<T> op, std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(op));
  };
  boost::asio::co_spawn(io, wrap(std::move(op), out), boost::asio::detached);
  io.run();
  return std::move(*out);
}

// The real renderer with the table component registered, behind the
// server's backend; nothing, after a line saying why, when that fails.
inline std::unique_ptr<kelp::RenderBackend> table_backend(const kelp::runtime::JsRuntimeHandle& runtime) {
  auto renderer = kelp::rsc::new_rsc_renderer(runtime, {});
  renderer->production = true;
  if (auto r = run(kelp::rsc::register_component(*renderer, "Table", kelp::bench::kTable)); !r) {
    std::printf("registration failed: %s\n", r.error().display().c_str());
    return nullptr;
  }
  std::unique_ptr<kelp::RenderBackend> backend = kelp::make_rsc_render_backend(renderer);
  if (auto ready = run(backend->initialize()); !ready) {
    std::printf("extension check failed: %s\n", ready.error().display().c_str());
    return nullptr;
  }
  return backend;
}

class BenchServer {
 public:
  BenchServer(kelp::Config config, std::unique_ptr<kelp::RenderBackend> renderer) : work_(io_.get_executor()) {
    namespace asio = boost::asio;
    config.server.port = 0;
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    asio::co_spawn(
        io_,
        [&bound, config = std::move(config), renderer = std::move(renderer)]() mutable -> asio::awaitable<void> {
          auto server = co_await kelp::build_server(std::move(config), std::move(renderer));
          bound.set_value(server ? server->local_addr.port() : 0);
          if (server) (void)co_await kelp::server_start(std::move(server.value()));
        },
        asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    port_ = port.get();
  }
  ~BenchServer() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // 0 when the server could not be built.
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

}  // namespace bench
