// GET /rsc/render/{id} over HTTP/1.1 with 32 keep-alive connections against
// the real server, the renderer replaced by one that answers a fixed payload
// the size of a 100-row table: the HTTP side's share of a render request.
// Prints requests/s and p50/p99 latency.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_server.h"
#include "http_load.h"

namespace asio = boost::asio;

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

}  // namespace

int main() {
  kelp::Config config;
  config.mode = kelp::ServerMode::Production;
  bench::BenchServer server(config, std::make_unique<FixedPayload>());
  const std::uint16_t port = server.port();
  if (port == 0) return 1;

  const bench::LoadResult load = bench::run_load(port, "/rsc/render/Table", kConnections, kDuration);
  std::printf("http render route, %d keep-alive connections, %zu requests in %.2f s\n", kConnections,
              load.latencies_ms.size(), load.seconds);
  std::printf("  requests/s: %.0f\n  p50: %.3f ms\n  p99: %.3f ms\n", load.per_second(), load.percentile(0.50),
              load.percentile(0.99));
  return 0;
}
