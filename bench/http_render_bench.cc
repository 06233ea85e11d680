// GET /rsc/render/{id} over HTTP/1.1 with 32 keep-alive connections against
// the real server and renderer: a registered 100-row table component (rows of
// four cells). Prints requests/s and p50/p99 latency; with "--http-only" the
// renderer is replaced by one that answers a fixed payload of that size, to
// show the HTTP side's own share.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_server.h"
#include "http_load.h"
#include "rsc/renderer/rsc_renderer.h"
#include "runtime/host/runtime_handle.h"
#include "server/renderer_backend.h"
#include "server/server.h"
#include "stand_in_backend.h"
#include "table_component.h"

namespace asio = boost::asio;

namespace {

// Takes the runtime out of the measurement: each request gets the same stored text, so what
// remains is the cost of the server and the load generator.
class FixedPayload final : public kelp::testing_http::StandInBackend {
 public:
  explicit FixedPayload(std::string payload) : payload_(std::move(payload)) {}
  asio::awaitable<kelp::Result<std::string, kelp::ServerError>> render(std::string, std::optional<std::string>,
                                                                        std::function<void()>) override {
    // Returns a copy, as payload_ has to serve the following requests too.
    co_return payload_;
  }
  std::vector<std::string> list_component_ids() override { return {"Table"}; }

 private:
  std::string payload_;
};

// The warm-up run uses the same connections count and target as the measured one, and its figures
// are dropped.
constexpr int kConnections = 32;
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kDuration = std::chrono::seconds(5);

}  // namespace

int main(int argc, char** argv) {
  // Recognized only as the first argument.
  const bool http_only = argc > 1 && std::strcmp(argv[1], "--http-only") == 0;

  auto runtime = kelp::runtime::create_js_runtime(kelp::runtime::EnvMap{});
  std::unique_ptr<kelp::RenderBackend> backend = bench::table_backend(runtime);
  if (!backend) return 1;
  // Rendered once in both modes: this proves that the component works before any load is applied,
  // and it supplies the payload for FixedPayload and the size printed below.
  auto rendered = bench::run(backend->render("Table", std::nullopt, {}));
  if (!rendered) {
    std::printf("render failed: %s\n", rendered.error().display().c_str());
    return 1;
  }
  // The text is copied, so rendered still holds it for the report. The assignment also destroys
  // the table backend.
  if (http_only) backend = std::make_unique<FixedPayload>(rendered.value());

  kelp::Config config;
  config.mode = kelp::ServerMode::Production;
  {
    // The inner block ends the server, joining its threads, before the runtime beneath the
    // renderer is shut down.
    bench::BenchServer server(config, std::move(backend));
    if (server.port() == 0) return 1;
    (void)bench::run_load(server.port(), "/rsc/render/Table", kConnections, kWarmUp);
    // No expected size is passed, so load.wrong can only mean a status other than 200.
    const auto load = bench::run_load(server.port(), "/rsc/render/Table", kConnections, kDuration);
    std::printf("GET /rsc/render/Table (%s, %zu-byte payload), %d keep-alive connections\n",
                http_only ? "fixed payload, HTTP side only" : "100-row table rendered by the runtime",
                rendered.value().size(), kConnections);
    std::printf("  %zu requests in %.2f s%s\n", load.latencies_ms.size(), load.seconds,
                load.wrong ? " (some not 200)" : "");
    std::printf("  requests/s: %.0f\n  p50: %.3f ms\n  p99: %.3f ms\n", load.per_second(), load.percentile(0.50),
                load.percentile(0.99));
  }
  runtime.runtime->shutdown();
  return 0;
}
