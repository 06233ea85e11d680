// A trivial render's latency through the real server, renderer and runtime
// with posted TSX: unloaded, while 10 streams wait 1 s for their Suspense
// children, and after a render left 100k one-minute timers behind. Prints
// p50/p99/max of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "bench_server.h"
#include "rsc/renderer/rsc_renderer.h"
#include "runtime/host/runtime_handle.h"
#include "server/renderer_backend.h"
#include "util/json.h"
#include "util/log.h"
#include "waits_component.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

// One request on its own connection; the whole answer, or "" on failure.
std::string exchange(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "") {
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty())
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    // Reads until the server closes the connection, as the request asked. That end arrives in `ec`
    // rather than as an exception, so the answer is returned; an error halfway also returns what
    // came before it.
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
  } catch (const std::exception&) {
    return "";
  }
}

bool ok(const std::string& answer) { return answer.starts_with("HTTP/1.1 200"); }

// Times the whole exchange, from connecting to the server's close. A failed render is reported on
// stderr, but its time is still returned and counted.
double render_ms(std::uint16_t port) {
  const auto start = Clock::now();
  const std::string answer = exchange(port, "GET", "/rsc/render/Plain");
  const double took = Ms(Clock::now() - start).count();
  if (!ok(answer) || answer.find("plain") == std::string::npos) std::fprintf(stderr, "render failed\n");
  return took;
}

// Takes a copy because it sorts. There must be at least one sample, since the last element is read
// unconditionally. With 200 samples, 0.99 picks index 198, the second largest.
void print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%-44s n=%3zu  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, ms.size(), at(0.5), at(0.99),
              ms.back());
}

// Goes through the JSON writer so that quotes and line breaks in the component's source are
// escaped.
std::string register_body(const char* id, const char* code) {
  kelp::json::Object body;
  body["component_id"] = id;
  body["component_code"] = code;
  return kelp::json::to_string(body);
}

}  // namespace

int main() {
  kelp::log::install({*kelp::log::Filter::parse("kelp=error"), {false, false}});
  auto renderer = kelp::rsc::new_rsc_renderer(kelp::runtime::create_js_runtime(kelp::runtime::EnvMap{}),
                                              kelp::rsc::RendererSettings{});
  // Set on the renderer itself, before it is initialized. The server below is given the
  // development configuration, so the two modes are chosen separately.
  renderer->production = true;
  auto backend = kelp::make_rsc_render_backend(renderer);
  {
    // Runs the initialization to its end on a context of its own. run() returns once the coroutine
    // is done, so get() doesn't wait. This has to happen before the backend is moved into the
    // server.
    asio::io_context io;
    auto ready = asio::co_spawn(io, backend->initialize(), asio::use_future);
    io.run();
    if (!ready.get()) return 1;
  }
  bench::BenchServer server(kelp::config_for_mode(kelp::ServerMode::Development), std::move(backend));
  const std::uint16_t port = server.port();
  if (port == 0) return 1;
  // Timers calls setTimeout inside the component function, not at module level, so evaluating the
  // module sets no timers. They appear when the component is rendered, after the first two figures
  // are taken.
  for (auto [id, code] : {std::pair{"Plain", "export default function Plain() { return <p>plain</p>; }"},
                          std::pair{"Waits", kelp::testing_http::kWaits},
                          std::pair{"Timers", "export default function Timers() { for (let i = 0; i < 100000; i++) "
                                              "setTimeout(() => {}, 60000); return <p>timers</p>; }"}}) {
    if (!ok(exchange(port, "POST", "/api/rsc/register", register_body(id, code)))) {
      std::fprintf(stderr, "registering %s failed\n", id);
      return 1;
    }
  }

  // Warm-up; these times are thrown away.
  for (int i = 0; i < 20; ++i) render_ms(port);
  std::vector<double> unloaded;
  for (int i = 0; i < 200; ++i) unloaded.push_back(render_ms(port));
  print("trivial render, nothing else open", unloaded);

  // Each round: 10 streams read to their end (about 1 s), renders meanwhile.
  std::vector<double> loaded;
  const std::string stream = R"({"component_id":"Waits","props":{"ms":1000}})";
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> streams;
    for (int i = 0; i < 10; ++i)
      streams.emplace_back([&] {
        if (exchange(port, "POST", "/api/rsc/stream", stream).find("STREAM_COMPLETE") == std::string::npos)
          std::fprintf(stderr, "stream failed\n");
      });
    // Gives the streams time to open. Sampling then stops at about 900 ms, ahead of the 1,000 ms
    // the streams wait, so the renders are timed while the streams are still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto until = Clock::now() + std::chrono::milliseconds(850);
    while (Clock::now() < until) loaded.push_back(render_ms(port));
    // Joined before the next round, so streams of two rounds never overlap and the load stays at
    // 10.
    for (auto& t : streams) t.join();
  }
  print("trivial render, 10 streams waiting 1 s each", loaded);

  // Has to be the last case, since the timers it leaves would weigh on whatever is measured after
  // it. They last a minute, so they are still pending during the 200 renders as long as those take
  // less than that.
  if (!ok(exchange(port, "GET", "/rsc/render/Timers"))) std::fprintf(stderr, "Timers render failed\n");
  std::vector<double> timers;
  for (int i = 0; i < 200; ++i) timers.push_back(render_ms(port));
  print("trivial render, 100k one-minute timers left", timers);
  return 0;
}
