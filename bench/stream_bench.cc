// POST /api/rsc/stream against the real server and runtime, one component
// with two Suspense boundaries whose promises settle at once, read to their
// end by one client and then by 8. Prints streams/s and the time to first
// byte (p50/p99) of a stream.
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
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "rsc/streaming/streaming_renderer.h"
#include "runtime/host/runtime_handle.h"
#include "server/server.h"
#include "stand_in_backend.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// `await null` makes Quick finish in a later microtask instead of during the call. The global's
// name goes with the id "Page" that the backend lists and the client posts.
constexpr const char* kComponent = R"JS(
  const h = React.createElement;
  async function Quick({ n }) { await null; return h("b", null, "item " + n); }
  globalThis.Component_Page = () => h("main", null,
      h(React.Suspense, { fallback: "one" }, h(Quick, { n: 1 })),
      h(React.Suspense, { fallback: "two" }, h(Quick, { n: 2 })));
  "ok";
)JS";

// A backend with a single component, where open_stream() does the real work. initialize() has to
// succeed first, since its script defines the component; that is why load_component() has nothing
// left to do. find_component() accepts whatever id it gets, and render() answers not found because
// this benchmark only streams.
class OneComponent final : public kelp::testing_http::StandInBackend {
 public:
  explicit OneComponent(kelp::runtime::JsRuntimeHandle handle) : handle_(std::move(handle)) {}
  asio::awaitable<kelp::Result<void, kelp::ServerError>> initialize() override {
    auto r = co_await kelp::runtime::execute_script_with_timeout(handle_, "bench-component", kComponent);
    if (!r) co_return kelp::Err(std::move(r).error());
    ready_ = true;
    co_return kelp::Ok{};
  }
  bool initialized() const override { return ready_; }
  asio::awaitable<kelp::Result<std::string, kelp::ServerError>> render(std::string id, std::optional<std::string>,
                                                                        std::function<void()>) override {
    co_return kelp::Err(kelp::ServerError::not_found(id));
  }
  std::vector<std::string> list_component_ids() override { return {"Page"}; }
  asio::awaitable<kelp::Result<std::string, kelp::ServerError>> find_component(std::string id) override {
    co_return id;
  }
  asio::awaitable<kelp::Result<void, kelp::ServerError>> load_component(std::string) override { co_return kelp::Ok{}; }
  asio::awaitable<kelp::Result<kelp::wire::ChunkReceiver, kelp::ServerError>> open_stream(
      std::string id, std::optional<std::string> props) override {
    // Scripts keep the limit a default configuration gives the route.
    kelp::rsc::streaming::StreamingRenderer streaming(handle_, kelp::Config{}.rsc.script_execution_timeout_ms);
    // The local renderer lives just until the receiver is returned. The chunks are read from the
    // receiver after that.
    co_return co_await streaming.stream_component(std::move(id), std::move(props));
  }

 private:
  kelp::runtime::JsRuntimeHandle handle_;
  bool ready_ = false;
};

constexpr int kClients = 8;
constexpr auto kDuration = std::chrono::seconds(3);

// Runs one stream after another, each on a new connection. A stream begun before `end` is still
// read to its end, so a run can last a little longer than kDuration. Both references must outlive
// the coroutine, and each client needs its own pair, since two threads run the clients without
// locks.
asio::awaitable<void> client(std::uint16_t port, Clock::time_point end, std::vector<double>& first_byte_ms,
                             int& failures) {
  const std::string body = R"({"component_id":"Page"})";
  const std::string request = "POST /api/rsc/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  while (Clock::now() < end) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    // The clock starts once the connection is up, so the time to first byte covers sending the
    // request and waiting, but not connecting.
    const auto start = Clock::now();
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string received;
    std::array<char, 8192> buffer{};
    bool first = true;
    for (;;) {
      // as_tuple hands back the end of the connection as a value instead of throwing it. Because
      // the request asks for "Connection: close", that end also marks the end of the answer, and
      // no chunk framing has to be parsed.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (n > 0 && first) {
        first_byte_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        first = false;
      }
      // Appended before `ec` is looked at, so bytes that arrive together with an error are kept.
      received.append(buffer.data(), n);
      if (ec) break;
    }
    // The search runs over the raw answer, headers and chunk framing included. An incomplete
    // stream is counted here, but the first-byte time already recorded for it stays in the
    // figures.
    if (received.find("STREAM_COMPLETE\n") == std::string::npos || received.find("\n6:") == std::string::npos)
      ++failures;
  }
}

}  // namespace

int main() {
  asio::io_context server_io;
  auto work = asio::make_work_guard(server_io);
  std::promise<std::uint16_t> bound;
  kelp::Config config;
  config.mode = kelp::ServerMode::Production;
  // Port 0 lets the system choose a free port; the one it picked comes back through `bound`.
  config.server.port = 0;
  auto handle = kelp::runtime::create_js_runtime(kelp::runtime::EnvMap{});
  asio::co_spawn(
      server_io,
      [&]() -> asio::awaitable<void> {
        auto renderer = std::make_unique<OneComponent>(handle);
        // Each way through this coroutine has to set `bound` exactly once, with 0 meaning failure,
        // because main blocks on the future until it does.
        if (!co_await renderer->initialize()) {
          bound.set_value(0);
          co_return;
        }
        auto server = co_await kelp::build_server(config, std::move(renderer));
        // Set before server_start() is awaited, as main needs the port while the server is
        // running.
        bound.set_value(server ? server->local_addr.port() : 0);
        if (server) (void)co_await kelp::server_start(std::move(server.value()));
      },
      asio::detached);
  std::vector<std::thread> server_threads;
  // The work guard keeps run() from returning on these threads while the server has nothing to do.
  for (int i = 0; i < 4; ++i) server_threads.emplace_back([&] { server_io.run(); });
  const std::uint16_t port = bound.get_future().get();
  if (port == 0) return 1;

  // One client alone, then eight at once (they queue for the renderer).
  for (int clients : {1, kClients}) {
    asio::io_context client_io;
    // Sized up front and never grown, so the references handed to the client coroutines stay
    // valid.
    std::vector<std::vector<double>> first_bytes(clients);
    std::vector<int> failures(clients, 0);
    const auto begin = Clock::now();
    for (int i = 0; i < clients; ++i)
      asio::co_spawn(client_io, client(port, begin + kDuration, first_bytes[i], failures[i]), asio::detached);
    std::vector<std::thread> client_threads;
    // The clients were spawned before these threads start, so run() finds work at once and returns
    // when the last client has finished. No work guard is needed, and join() waits for all the
    // clients.
    for (int i = 0; i < 2; ++i) client_threads.emplace_back([&] { client_io.run(); });
    for (auto& t : client_threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

    std::vector<double> all;
    for (auto& l : first_bytes) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    int failed = 0;
    for (int f : failures) failed += f;
    // The position is cut down to a whole number and held to the last element: with 150 samples,
    // 0.99 gives 148.5 and so index 148. No samples give 0.
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
    std::printf("stream route, two Suspense boundaries, %d client(s), %zu streams in %.2f s (%d incomplete)\n",
                clients, all.size(), seconds, failed);
    std::printf("  streams/s: %.0f\n  time to first byte p50: %.3f ms\n  p99: %.3f ms\n", all.size() / seconds,
                pct(0.50), pct(0.99));
  }

  work.reset();
  // Dropping the guard isn't enough while the server's own operations are still pending. stop()
  // makes run() return regardless, so the threads can be joined, and only then is the runtime shut
  // down.
  server_io.stop();
  for (auto& t : server_threads) t.join();
  handle.runtime->shutdown();
  return 0;
}
