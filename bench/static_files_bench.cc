// GET of a 1 KB and a 1 MB static file over HTTP/1.1 with 32 keep-alive
// connections against the real server in production mode (the "/{*path}"
// route). Prints requests/s, MB/s and p50/p99 latency per file.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnections = 32;
constexpr auto kDuration = std::chrono::seconds(3);

asio::awaitable<void> client(std::uint16_t port, std::string target, std::size_t expected, Clock::time_point end,
                             std::vector<double>& latencies_ms, bool& failed) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  boost::beast::flat_buffer buffer;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    co_await bhttp::async_read(socket, buffer, parser, asio::use_awaitable);
    if (parser.get().result_int() != 200 || parser.get().body().size() != expected) failed = true;
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
}

void run(std::uint16_t port, const std::string& target, std::size_t size) {
  asio::io_context client_io;
  std::vector<std::vector<double>> latencies(kConnections);
  bool failed = false;
  const auto begin = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    asio::co_spawn(client_io, client(port, target, size, begin + kDuration, latencies[i], failed), asio::detached);
  }
  std::vector<std::thread> client_threads;
  for (int i = 0; i < 2; ++i) client_threads.emplace_back([&] { client_io.run(); });
  for (auto& t : client_threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
  std::printf("GET %s (%zu bytes), %d keep-alive connections, %zu requests in %.2f s%s\n", target.c_str(), size,
              kConnections, all.size(), seconds, failed ? " (SOME ANSWERS WRONG)" : "");
  std::printf("  requests/s: %.0f\n  MB/s: %.1f\n  p50: %.3f ms\n  p99: %.3f ms\n", all.size() / seconds,
              all.size() * static_cast<double>(size) / seconds / 1e6, pct(0.50), pct(0.99));
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "kelp-static-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  std::ofstream(dir / "small.js") << std::string(1024, 'a');
  std::ofstream(dir / "large.bin") << std::string(1024 * 1024, 'b');

  asio::io_context server_io;
  auto work = asio::make_work_guard(server_io);
  std::promise<std::uint16_t> bound;
  kelp::Config config;
  config.mode = kelp::ServerMode::Production;
  config.server.port = 0;
  config.static_files.prod_public_dir = dir;
  asio::co_spawn(
      server_io,
      [&]() -> asio::awaitable<void> {
        auto server = co_await kelp::build_server(config, kelp::make_render_backend({}, {}));
        bound.set_value(server ? server->local_addr.port() : 0);
        if (server) (void)co_await kelp::server_start(std::move(server.value()));
      },
      asio::detached);
  std::vector<std::thread> server_threads;
  for (int i = 0; i < 4; ++i) server_threads.emplace_back([&] { server_io.run(); });
  const std::uint16_t port = bound.get_future().get();
  if (port == 0) return 1;

  run(port, "/small.js", 1024);
  run(port, "/large.bin", 1024 * 1024);

  work.reset();
  server_io.stop();
  for (auto& t : server_threads) t.join();
  fs::remove_all(dir);
  return 0;
}
