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

#include "http_load.h"
#include "server/server.h"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnections = 32;
constexpr auto kDuration = std::chrono::seconds(3);

void run(std::uint16_t port, const std::string& target, std::size_t size) {
  const bench::LoadResult load = bench::run_load(port, target, kConnections, kDuration, size);
  std::printf("GET %s (%zu bytes), %d keep-alive connections, %zu requests in %.2f s%s\n", target.c_str(), size,
              kConnections, load.latencies_ms.size(), load.seconds, load.wrong ? " (SOME ANSWERS WRONG)" : "");
  std::printf("  requests/s: %.0f\n  MB/s: %.1f\n  p50: %.3f ms\n  p99: %.3f ms\n", load.per_second(),
              load.per_second() * static_cast<double>(size) / 1e6, load.percentile(0.50), load.percentile(0.99));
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
