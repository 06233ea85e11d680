// GET /rsc/render/{id} over HTTP/1.1 with 32 keep-alive connections against
// the real server, the renderer replaced by one that answers a fixed payload
// the size of a 100-row table: the HTTP side's share of a render request.
// Prints requests/s and p50/p99 latency.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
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

#include "server/server.h"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class FixedPayload final : public kelp::RenderBackend {
 public:
  FixedPayload() {
    payload_ = "0:[\"$\",\"table\",null,{\"children\":[";
    for (int i = 0; i < 100; ++i) {
      if (i) payload_ += ',';
      payload_ += "[\"$\",\"tr\",\"" + std::to_string(i) + "\",{\"children\":[[\"$\",\"td\",null,{\"children\":\"Row " +
                  std::to_string(i) + "\"}],[\"$\",\"td\",null,{\"children\":" + std::to_string(i * 7) + "}]]}]";
    }
    payload_ += "]}]\n";
  }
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
constexpr auto kDuration = std::chrono::seconds(3);

asio::awaitable<void> client(std::uint16_t port, Clock::time_point end, std::vector<double>& latencies_ms) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  const std::string request = "GET /rsc/render/Table HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  boost::beast::flat_buffer buffer;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    bhttp::response<bhttp::string_body> response;
    co_await bhttp::async_read(socket, buffer, response, asio::use_awaitable);
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
}

}  // namespace

int main() {
  asio::io_context server_io;
  auto work = asio::make_work_guard(server_io);
  std::promise<std::uint16_t> bound;
  kelp::Config config;
  config.mode = kelp::ServerMode::Production;
  config.server.port = 0;
  asio::co_spawn(
      server_io,
      [&]() -> asio::awaitable<void> {
        auto server = co_await kelp::build_server(config, std::make_unique<FixedPayload>());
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
  const auto begin = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    asio::co_spawn(client_io, client(port, begin + kDuration, latencies[i]), asio::detached);
  }
  std::vector<std::thread> client_threads;
  for (int i = 0; i < 2; ++i) client_threads.emplace_back([&] { client_io.run(); });
  for (auto& t : client_threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
  std::printf("http render route, %d keep-alive connections, %zu requests in %.2f s\n", kConnections, all.size(),
              seconds);
  std::printf("  requests/s: %.0f\n  p50: %.3f ms\n  p99: %.3f ms\n", all.size() / seconds, pct(0.50), pct(0.99));

  work.reset();
  server_io.stop();
  for (auto& t : server_threads) t.join();
  return 0;
}
