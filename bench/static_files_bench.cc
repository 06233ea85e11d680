// GET of a 1 KB and a 1 MB static file over HTTP/1.1 with 32 keep-alive
// connections against the real server in production mode (the "/{*path}"
// route). Prints requests/s, MB/s and p50/p99 latency per file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_server.h"
#include "http_load.h"

namespace fs = std::filesystem;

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

  kelp::Config config;
  config.mode = kelp::ServerMode::Production;
  config.static_files.prod_public_dir = dir;
  {
    bench::BenchServer server(config, kelp::make_rsc_render_backend(kelp::renderer_settings(config), {}));
    if (server.port() == 0) return 1;
    run(server.port(), "/small.js", 1024);
    run(server.port(), "/large.bin", 1024 * 1024);
  }
  fs::remove_all(dir);
  return 0;
}
