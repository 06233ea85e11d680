// Sixty seconds of GET /rsc/render/Table at 32 keep-alive connections against
// the real server and renderer while a changed 60 KB component is posted
// every second. Prints requests/s, p50/p99 and the process's RSS at the
// start, every ten seconds and at the end; then posts the component changed
// N more times back to back ("--registrations N", default 2000) and prints
// the RSS every 250: memory must not follow the registrations.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench_server.h"
#include "http_load.h"
#include "rsc/renderer/rsc_renderer.h"
#include "runtime/host/runtime_handle.h"
#include "server/renderer_backend.h"
#include "server/server.h"
#include "table_component.h"
#include "util/json.h"

namespace asio = boost::asio;

namespace {

constexpr int kConnections = 32;
constexpr auto kDuration = std::chrono::seconds(60);

// The kernel gives the figure in kB. stol skips the leading blanks and stops at the unit, so
// "VmRSS:  204800 kB" yields 200. Returns -1 when the file or the line is missing.
long rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

// About 60 KB of source; `version` changes its text.
std::string big_component(int version) {
  // Only the exported function's text depends on `version`. The 900 constants are the same each
  // time, so the size hardly varies between registrations.
  std::string source;
  for (int i = 0; i < 900; ++i)
    source += "const v" + std::to_string(i) + " = 'line " + std::to_string(i) + " " + std::string(50, 'x') + "';\n";
  source += "export default function Big() { return <p>version " + std::to_string(version) + " {v1}</p>; }\n";
  return source;
}

// Sends one blocking request on a connection of its own and returns the HTTP status. Connect,
// write and read are called without an error code, so a network failure throws instead of
// returning a number.
int post_registration(std::uint16_t port, const std::string& id, const std::string& source) {
  namespace bhttp = boost::beast::http;
  kelp::json::Object body;
  body["component_id"] = id;
  body["component_code"] = source;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> request(bhttp::verb::post, "/api/rsc/register", 11);
  request.set(bhttp::field::host, "127.0.0.1");
  request.set(bhttp::field::content_type, "application/json");
  request.body() = kelp::json::to_string(body);
  // Sets Content-Length from the body, so it has to come after the body is assigned and before the
  // write.
  request.prepare_payload();
  bhttp::write(socket, request);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(socket, buffer, response);
  return response.result_int();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines as they come
  int registrations = 2000;
  // The option is seen only as the first argument with a value after it. atoi gives 0 for text
  // that isn't a number, and the back-to-back loop then posts nothing.
  if (argc > 2 && std::string_view(argv[1]) == "--registrations") registrations = std::atoi(argv[2]);
  auto runtime = kelp::runtime::create_js_runtime(kelp::runtime::EnvMap{});
  std::unique_ptr<kelp::RenderBackend> backend = bench::table_backend(runtime);
  if (!backend) return 1;
  kelp::Config config;
  config.mode = kelp::ServerMode::Production;
  {
    // The enclosing block destroys the server before the runtime is shut down at the end of main,
    // because the backend moved in here was built on that runtime.
    bench::BenchServer server(config, std::move(backend));
    if (server.port() == 0) return 1;
    // Warm-up: the component's first versions and the render path.
    for (int i = 0; i < 20; ++i) post_registration(server.port(), "Big", big_component(i));
    (void)bench::run_load(server.port(), "/rsc/render/Table", kConnections, std::chrono::seconds(2));
    // The baseline is read after the warm-up, so memory first taken by registering and rendering
    // isn't counted as growth.
    const long rss_start = rss_mb();
    std::printf("RSS at start: %ld MB\n", rss_start);

    // The poster thread changes both counters without a lock. The main thread reads them only
    // after join().
    int posted = 0, failed = 0;
    std::thread poster([&] {
      const auto begin = bench::Clock::now();
      // Each wait is counted from `begin`, not from the end of the last post, so a slow answer
      // doesn't push back the later ones. Post 1 goes out at 0 s and post 60 at about 59 s; the
      // wait until 60 s then ends the loop.
      for (int i = 1; bench::Clock::now() < begin + kDuration; ++i) {
        // The warm-up used versions 0 to 19, this loop starts at 1001 and the back-to-back loop at
        // 100001, so each post carries a source text not sent before.
        if (post_registration(server.port(), "Big", big_component(1000 + i)) != 200) ++failed;
        ++posted;
        if (i % 10 == 0) std::printf("  after %d s: RSS %ld MB\n", i, rss_mb());
        std::this_thread::sleep_until(begin + std::chrono::seconds(i));
      }
    });
    const auto load = bench::run_load(server.port(), "/rsc/render/Table", kConnections, kDuration);
    poster.join();
    std::printf("GET /rsc/render/Table, %d keep-alive connections, %d re-registrations of a 60 KB component "
                "(%d failed)\n", kConnections, posted, failed);
    std::printf("  %zu requests in %.2f s%s\n", load.latencies_ms.size(), load.seconds,
                load.wrong ? " (some not 200)" : "");
    std::printf("  requests/s: %.0f\n  p50: %.3f ms\n  p99: %.3f ms\n", load.per_second(), load.percentile(0.50),
                load.percentile(0.99));
    std::printf("RSS at end: %ld MB (start %ld MB)\n", rss_mb(), rss_start);

    int refused = 0;
    for (int i = 1; i <= registrations; ++i) {
      if (post_registration(server.port(), "Big", big_component(100000 + i)) != 200) ++refused;
      if (i % 250 == 0) std::printf("  after %d back-to-back re-registrations: RSS %ld MB\n", i, rss_mb());
    }
    if (refused) std::printf("  %d re-registrations failed\n", refused);
  }
  runtime.runtime->shutdown();
  return 0;
}
