// GET /rsc/render/{id} over HTTP/1.1 with 32 keep-alive connections against
// the real server and renderer: a registered 100-row table component (rows of
// four cells). Prints requests/s and p50/p99 latency; with "--http-only" the
// renderer is replaced by one that answers a fixed payload of that size, to
// show the HTTP side's own share.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "rsc/renderer/rsc_renderer.h"
#include "runtime/host/runtime_handle.h"
#include "server/renderer_backend.h"
#include "server/server.h"
#include "table_component.h"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class FixedPayload final : public kelp::RenderBackend {
 public:
  explicit FixedPayload(std::string payload) : payload_(std::move(payload)) {}
  asio::awaitable<kelp::Result<void, kelp::ServerError>> initialize() override { co_return kelp::Ok{}; }
  bool initialized() const override { return true; }
  asio::awaitable<kelp::Result<std::string, kelp::ServerError>> render(std::string,
                                                                        std::optional<std::string>) override {
    co_return payload_;
  }
  std::vector<std::string> list_component_ids() override { return {"Table"}; }

 private:
  std::string payload_;
};

constexpr int kConnections = 32;
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kDuration = std::chrono::seconds(5);
constexpr const char* kRequest = "GET /rsc/render/Table HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  auto wrap = [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(op));
  };
  asio::co_spawn(io, wrap(std::move(op), out), asio::detached);
  io.run();
  return std::move(*out);
}

// Latencies of the requests that start after `measure_from`.
asio::awaitable<void> client(std::uint16_t port, Clock::time_point measure_from, Clock::time_point end,
                             std::vector<double>& latencies_ms, int& failures) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    co_await asio::async_write(socket, asio::buffer(kRequest, std::strlen(kRequest)), asio::use_awaitable);
    bhttp::response<bhttp::string_body> response;
    co_await bhttp::async_read(socket, buffer, response, asio::use_awaitable);
    if (response.result() != bhttp::status::ok) ++failures;
    if (start >= measure_from) {
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool http_only = argc > 1 && std::strcmp(argv[1], "--http-only") == 0;

  auto runtime = kelp::runtime::create_js_runtime(kelp::runtime::EnvMap{});
  auto renderer = kelp::rsc::new_rsc_renderer(runtime, {});
  renderer->production = true;
  if (auto r = run(kelp::rsc::register_component(*renderer, "Table", kelp::bench::kTable)); !r) {
    std::printf("registration failed: %s\n", r.error().display().c_str());
    return 1;
  }
  std::unique_ptr<kelp::RenderBackend> backend = kelp::make_rsc_render_backend(renderer);
  if (auto ready = run(backend->initialize()); !ready) {
    std::printf("extension check failed: %s\n", ready.error().display().c_str());
    return 1;
  }
  auto rendered = run(backend->render("Table", std::nullopt));
  if (!rendered) {
    std::printf("render failed: %s\n", rendered.error().display().c_str());
    return 1;
  }
  if (http_only) backend = std::make_unique<FixedPayload>(rendered.value());

  asio::io_context server_io;
  auto work = asio::make_work_guard(server_io);
  std::promise<std::uint16_t> bound;
  kelp::Config config;
  config.mode = kelp::ServerMode::Production;
  config.server.port = 0;
  asio::co_spawn(
      server_io,
      [&]() -> asio::awaitable<void> {
        auto server = co_await kelp::build_server(config, std::move(backend));
        bound.set_value(server ? server->local_addr.port() : 0);
        if (server) (void)co_await kelp::server_start(std::move(server.value()));
      },
      asio::detached);
  std::vector<std::thread> server_threads;
  for (int i = 0; i < 4; ++i) server_threads.emplace_back([&] { server_io.run(); });
  const std::uint16_t port = bound.get_future().get();
  if (port == 0) return 1;

  asio::io_context client_io;
  std::vector<std::vector<double>> latencies(kConnections);
  std::vector<int> failures(kConnections, 0);
  const auto measure_from = Clock::now() + kWarmUp;
  const auto end = measure_from + kDuration;
  for (int i = 0; i < kConnections; ++i) {
    asio::co_spawn(client_io, client(port, measure_from, end, latencies[i], failures[i]), asio::detached);
  }
  std::vector<std::thread> client_threads;
  for (int i = 0; i < 2; ++i) client_threads.emplace_back([&] { client_io.run(); });
  for (auto& t : client_threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - measure_from).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  int failed = 0;
  for (int f : failures) failed += f;
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
  std::printf("GET /rsc/render/Table (%s, %zu-byte payload), %d keep-alive connections\n",
              http_only ? "fixed payload, HTTP side only" : "100-row table rendered by the runtime",
              rendered.value().size(), kConnections);
  std::printf("  %zu requests in %.2f s (%d not 200)\n", all.size(), seconds, failed);
  std::printf("  requests/s: %.0f\n  p50: %.3f ms\n  p99: %.3f ms\n", all.size() / seconds, pct(0.50), pct(0.99));

  work.reset();
  server_io.stop();
  for (auto& t : server_threads) t.join();
  runtime.runtime->shutdown();
  return 0;
}
