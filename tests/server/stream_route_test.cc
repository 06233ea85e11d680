// POST /api/rsc/stream against the real server: fixture components rendered
// on a real runtime, read from the socket as they arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "http_test_support.h"
#include "rsc/streaming/stream_fixtures.h"
#include "rsc/streaming/streaming_renderer.h"
#include "server/renderer_backend.h"
#include "server/stream_route.h"

namespace kelp {
namespace {

using namespace testing_http;
using Clock = std::chrono::steady_clock;

// Components are the fixture globals; the listed ids count as registered.
class FixtureRenderer final : public StandInBackend {
 public:
  // Held through a shared pointer because the server takes ownership of the renderer, while the
  // test still has to read the records. The mutex is needed as lookups can be recorded on a
  // different thread from the one that checks them.
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, Clock::time_point>> finds;
  };

  // Streams run each script under the limit the server is configured with.
  FixtureRenderer(runtime::JsRuntimeHandle handle, std::shared_ptr<Seen> seen)
      : handle_(std::move(handle)),
        seen_(std::move(seen)),
        script_limit_ms_(config_for_mode(ServerMode::Development).rsc.script_execution_timeout_ms) {}

  asio::awaitable<Result<void, ServerError>> initialize() override {
    auto fixtures = co_await runtime::execute_script_with_timeout(handle_, "fixtures",
                                                                  rsc::streaming::testing::kStreamFixtures);
    // On failure initialized_ stays false, so the renderer does not report itself ready without
    // its fixtures.
    if (!fixtures) co_return Err(std::move(fixtures).error());
    initialized_ = true;
    co_return Ok{};
  }
  bool initialized() const override { return initialized_; }
  // Single renders are refused for any id, as these tests only use streams.
  asio::awaitable<Result<std::string, ServerError>> render(std::string id, std::optional<std::string>,
                                                          std::function<void()>) override {
    co_return Err(ServerError::not_found("Component not registered: " + id));
  }
  std::vector<std::string> list_component_ids() override { return {"Plain", "Two", "SlowFirst", "Many", "Throws", "Waits", "Loops"}; }

  asio::awaitable<Result<std::string, ServerError>> find_component(std::string id) override {
    {
      // Recorded before the outcome is known, so failed lookups count too, which is how a retry
      // becomes visible. The inner scope releases the lock before the coroutine returns.
      std::lock_guard lock(seen_->mutex);
      seen_->finds.emplace_back(id, Clock::now());
    }
    for (const auto& known : list_component_ids())
      if (known == id) co_return id;
    co_return Err(ServerError::not_found("Component not found: " + id + " (tried: " + id + ")"));
  }
  // The fixture script has already defined the components as globals, so there is nothing to load
  // per id.
  asio::awaitable<Result<void, ServerError>> load_component(std::string) override { co_return Ok{}; }
  asio::awaitable<Result<wire::ChunkReceiver, ServerError>> open_stream(std::string id,
                                                                       std::optional<std::string> props) override {
    // Made anew for each stream and gone when this coroutine returns; the caller keeps only the
    // receiver.
    rsc::streaming::StreamingRenderer streaming(handle_, script_limit_ms_);
    co_return co_await streaming.stream_component(std::move(id), std::move(props));
  }

 private:
  runtime::JsRuntimeHandle handle_;
  std::shared_ptr<Seen> seen_;
  std::uint64_t script_limit_ms_;
  bool initialized_ = false;
};

// The renderer, its fixtures loaded, as server construction hands it over.
std::unique_ptr<RenderBackend> ready_renderer(runtime::JsRuntimeHandle handle,
                                              std::shared_ptr<FixtureRenderer::Seen> seen) {
  auto renderer = std::make_unique<FixtureRenderer>(std::move(handle), std::move(seen));
  // A private context drives the initialisation to its end here, so the server is never given a
  // renderer whose fixtures are still loading.
  asio::io_context io;
  std::optional<Result<void, ServerError>> ready;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { ready.emplace(co_await renderer->initialize()); }, asio::detached);
  io.run();
  EXPECT_TRUE(ready && *ready);
  return renderer;
}

// The member order matters: server is built from handle and seen, so both must be declared before
// it. On destruction the body runs first and shuts the runtime down, and then the members go in
// reverse order, the server before the handle.
struct StreamServer {
  StreamServer()
      : handle(runtime::create_js_runtime(runtime::EnvMap{})),
        seen(std::make_shared<FixtureRenderer::Seen>()),
        server(config_for_mode(ServerMode::Development), ready_renderer(handle, seen)) {}
  ~StreamServer() { handle.runtime->shutdown(); }
  runtime::JsRuntimeHandle handle;
  std::shared_ptr<FixtureRenderer::Seen> seen;
  TestServer server;
};

// Element ids contain a counter and a suffix that a test cannot predict. For example,
// "element-12-k3f9z" becomes "element-ID", so whole rows can be compared.
std::string masked(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(element-\d+-[0-9a-z]{1,9})"), "element-ID");
}

// "Connection: close" makes the server hang up after its answer, which is what ends the reading
// loop in read_stream.
std::string stream_request(std::string_view body, std::string_view version = "HTTP/1.1") {
  return "POST /api/rsc/stream " + std::string(version) +
         "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The answer as read from the socket: head, body chunks and when each
// chunk's last byte arrived.
struct Streamed {
  std::string head;
  std::vector<std::string> chunks;
  // Holds the time of the read that completed the chunk, so chunks completed by the same read
  // share one value.
  std::vector<Clock::time_point> arrivals;
  std::string body() const {
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
  }
};

// Reads a chunked answer until the peer closes; with `stop_after` set the
// client leaves once that many chunks have come.
Streamed read_stream(std::uint16_t port, const std::string& request, std::size_t stop_after = SIZE_MAX) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  Streamed out;
  std::string pending;
  bool in_body = false;
  std::array<char, 65536> buffer{};
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && out.chunks.size() < stop_after) {
    boost::system::error_code ec;
    // At the end of the connection this sets ec and returns 0. The error is acted on only after
    // the pending bytes have been parsed, so chunks already received are not lost.
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    const auto now = Clock::now();
    pending.append(buffer.data(), n);
    if (!in_body) {
      auto end = pending.find("\r\n\r\n");
      // The head may come split over several reads, so keep collecting until the blank line is
      // there.
      if (end == std::string::npos) {
        if (ec) break;
        continue;
      }
      // The 4 keeps the closing blank line in the head, so that even the last header can be
      // searched for with its line end.
      out.head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      in_body = true;
    }
    // One read may hold more chunks than the caller wants.
    while (out.chunks.size() < stop_after) {
      auto line_end = pending.find("\r\n");
      if (line_end == std::string::npos) break;
      // Each chunk is a hexadecimal size, a line end, the data and another line end. For
      // "5\r\nhello\r\n" line_end is 1 and size is 5, so 1 + 2 + 5 + 2 = 10 bytes must be present
      // before it can be taken.
      const std::size_t size = std::stoul(pending.substr(0, line_end), nullptr, 16);
      if (pending.size() < line_end + 2 + size + 2) break;
      // The zero-sized chunk that ends the body is consumed but not recorded, so chunk counts in
      // the tests cover rows only.
      if (size > 0) {
        out.chunks.push_back(pending.substr(line_end + 2, size));
        out.arrivals.push_back(now);
      }
      pending.erase(0, line_end + 2 + size + 2);
    }
    if (ec) break;
  }
  // The socket closes on return, and this is how a client with stop_after set leaves in the middle
  // of a stream.
  return out;
}

TEST(StreamRoute, WithoutSuspenseOneChunkPerRow) {
  StreamServer s;
  auto out = read_stream(s.server.port(), stream_request(R"({"component_id":"Plain","props":{"name":"kelp"},"ssr":true})"));
  EXPECT_TRUE(out.head.starts_with("HTTP/1.1 200 OK\r\n")) << out.head;
  for (const char* header : {"Content-Type: text/x-component\r\n", "Cache-Control: no-cache\r\n",
                             "Transfer-Encoding: chunked\r\n"})
    EXPECT_NE(out.head.find(header), std::string::npos) << header;
  // The ids differ between runs, so they are masked before the exact comparison.
  for (auto& chunk : out.chunks) chunk = masked(chunk);
  EXPECT_EQ(out.chunks, (std::vector<std::string>{
                            "1:I[\"app/Plain.js\",[\"main\"],\"default\"]\n",
                            "2:[\"$\",\"$L1\",null,{\"children\":[\"$\",\"p\",\"element-ID\",{\"children\":[\"hello kelp\"]}]}]\n",
                            "STREAM_COMPLETE\n"}));
}

TEST(StreamRoute, UpdatesArriveAsPromisesSettle) {
  StreamServer s;
  auto out = read_stream(s.server.port(), stream_request(R"({"component_id":"Two"})"));
  // Chunks 0 to 4 are the shell, 5 and 6 the two updates, and 7 the end marker.
  ASSERT_EQ(out.chunks.size(), 8u) << out.body();
  EXPECT_TRUE(out.chunks[5].starts_with("6:[\"$\",\"$L3\",null,{\"children\":[\"$\",\"b\",\"element-")) << out.chunks[5];
  EXPECT_TRUE(out.chunks[6].starts_with("7:[\"$\",\"$L4\",null,{\"children\":[\"$\",\"b\",\"element-")) << out.chunks[6];
  EXPECT_EQ(out.chunks[7], "STREAM_COMPLETE\n");
  // The slow promise takes 400 ms: the shell and the fast update come first.
  EXPECT_GT(out.arrivals[6] - out.arrivals[4], std::chrono::milliseconds(200));
  // Half of the slow promise's time is used as the bound, which leaves room for scheduling delays
  // but still fails if both updates are sent together.
  EXPECT_GT(out.arrivals[6] - out.arrivals[5], std::chrono::milliseconds(200));
}

TEST(StreamRoute, AFastBoundaryAfterASlowOneIsNotHeldBack) {
  StreamServer s;
  auto out = read_stream(s.server.port(), stream_request(R"({"component_id":"SlowFirst"})"));
  ASSERT_EQ(out.chunks.size(), 8u) << out.body();
  // Rows in settlement order, ids still from the one counter.
  EXPECT_TRUE(out.chunks[5].starts_with("6:[\"$\",\"$L4\",null,{\"children\":[\"$\",\"b\",\"element-")) << out.chunks[5];
  // Row 6 fills $L4 and row 7 fills $L3: row numbers follow the order of settling, while the
  // references keep the order in which the boundaries were made.
  EXPECT_NE(out.chunks[5].find("fast"), std::string::npos) << out.chunks[5];
  EXPECT_TRUE(out.chunks[6].starts_with("7:[\"$\",\"$L3\",null,{\"children\":[\"$\",\"b\",\"element-")) << out.chunks[6];
  EXPECT_NE(out.chunks[6].find("slow"), std::string::npos) << out.chunks[6];
  EXPECT_EQ(out.chunks[7], "STREAM_COMPLETE\n");
  // The slow promise takes 400 ms; the fast update does not wait for it.
  EXPECT_GT(out.arrivals[6] - out.arrivals[5], std::chrono::milliseconds(200));
}

TEST(StreamRoute, ManyBoundariesComplete) {
  StreamServer s;
  for (int n : {62, 200}) {
    auto out = read_stream(s.server.port(), stream_request("{\"component_id\":\"Many\",\"props\":{\"n\":" +
                                                           std::to_string(n) + "}}"));
    // Each boundary adds two rows to a fixed four, so 62 gives 128 chunks and 200 gives 404. The
    // same sum gives the 8 chunks of the component with two boundaries.
    ASSERT_EQ(out.chunks.size(), static_cast<std::size_t>(2 * n + 4)) << n;
    EXPECT_EQ(out.chunks.back(), "STREAM_COMPLETE\n");
  }
}

TEST(StreamRoute, FailuresAndTheOneRetry) {
  StreamServer s;
  const auto port = s.server.port();
  // An unknown id fails at once: no second lookup.
  Reply unknown = send_request(port, stream_request(R"({"component_id":"Nope"})"));
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "");
  // A throwing component is tried once more, about 80 ms later.
  Reply throws = send_request(port, stream_request(R"({"component_id":"Throws"})"));
  EXPECT_EQ(throws.status, 500);
  // Held until the test ends. The requests further down must therefore not reach find_component,
  // which would block on this mutex.
  std::lock_guard lock(s.seen->mutex);
  // One lookup for the unknown id and two for the throwing one, which shows the retry starts again
  // from the lookup.
  ASSERT_EQ(s.seen->finds.size(), 3u);
  EXPECT_EQ(s.seen->finds[0].first, "Nope");
  EXPECT_EQ(s.seen->finds[1].first, "Throws");
  EXPECT_EQ(s.seen->finds[2].first, "Throws");
  EXPECT_GE(s.seen->finds[2].second - s.seen->finds[1].second, std::chrono::milliseconds(80));

  // Refused bodies never reach the handler.
  EXPECT_EQ(send_request(port, request_text("POST", "/api/rsc/stream", {}, R"({"component_id":"Plain"})")).status, 415);
  // Text that is not valid JSON gives 400, while valid JSON without a component_id gives 422.
  EXPECT_EQ(send_request(port, stream_request(R"({"component_id":)")).status, 400);
  EXPECT_EQ(send_request(port, stream_request(R"({"props":{}})")).status, 422);
}

TEST(StreamRoute, ConcurrentStreamsAreSerialisedAndComplete) {
  StreamServer s;
  // Each thread fills its own object, and both are read only after the joins, so no lock is
  // needed.
  Streamed a, b;
  std::thread first([&] { a = read_stream(s.server.port(), stream_request(R"({"component_id":"Two"})")); });
  std::thread second([&] { b = read_stream(s.server.port(), stream_request(R"({"component_id":"Two"})")); });
  first.join();
  second.join();
  for (const Streamed* out : {&a, &b}) {
    ASSERT_EQ(out->chunks.size(), 8u) << out->body();
    // Only completeness is checked, since either stream may have to wait for the other and timings
    // would not be stable.
    EXPECT_EQ(out->chunks.back(), "STREAM_COMPLETE\n");
  }
}

TEST(StreamRoute, ClientLeavingMidStreamFreesTheRenderer) {
  StreamServer s;
  const auto port = s.server.port();
  // The client leaves after the shell, before the slow boundary settles.
  auto partial = read_stream(port, stream_request(R"({"component_id":"Two"})"), 5);
  // Five chunks are exactly the shell, so both updates are still outstanding when the client
  // closes its socket.
  EXPECT_EQ(partial.chunks.size(), 5u);
  EXPECT_EQ(get(port, "/api/rsc/status").status, 200);
  // A new stream has to complete even though the abandoned one may still have a promise pending in
  // the same runtime.
  auto next = read_stream(port, stream_request(R"({"component_id":"Plain"})"));
  EXPECT_EQ(next.chunks.size(), 3u);
  // Once the abandoned stream's tasks have ended, nothing of it is left in the
  // runtime.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  asio::io_context io;
  std::optional<Result<json::Value, ServerError>> left;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Runs in the runtime the server itself uses, so the count covers entries left by the
        // abandoned stream as well as by the one after it.
        left.emplace(co_await runtime::execute_script_with_timeout(
            s.handle, "left", "Object.keys(globalThis.__suspense_promises).length"));
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(left && *left);
  EXPECT_EQ(json::to_string(left->value()), "0");
}

// A TSX component registered through the RSC renderer streams as well.
TEST(StreamRoute, RegisteredComponentThroughTheRenderer) {
  auto handle = runtime::create_js_runtime(runtime::EnvMap{});
  auto renderer = rsc::new_rsc_renderer(handle, rsc::RendererSettings{});
  // The renderer stays in use after it is wrapped, because registering the component below goes to
  // it directly and not through the backend.
  auto backend = make_rsc_render_backend(renderer);
  asio::io_context io;
  std::optional<Result<void, ServerError>> ready, registered;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The renderer is initialised before the component is registered, and both finish before
        // the server starts.
        ready.emplace(co_await backend->initialize());
        registered.emplace(co_await rsc::register_component(*renderer, "Page", R"TSX(
          import { Suspense } from "react";
          async function Later() {
            await new Promise((resolve) => setTimeout(resolve, 20));
            return <b>later</b>;
          }
          export default function Page({ title }: { title: string }) {
            return <main><h1>{title}</h1><Suspense fallback="wait"><Later /></Suspense></main>;
          }
        )TSX"));
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(ready && *ready);
  ASSERT_TRUE(registered && *registered) << registered->error().display();
  {
    // The scope ends the server before the runtime is shut down at the end of the test.
    TestServer server(config_for_mode(ServerMode::Development), std::move(backend));
    auto out = read_stream(server.port(), stream_request(R"({"component_id":"Page","props":{"title":"T"}})"));
    // The rows are the client module, the suspense symbol, the boundary, the tree, the late update
    // and the end marker.
    ASSERT_EQ(out.chunks.size(), 6u) << out.body();
    EXPECT_EQ(out.chunks[0], "1:I[\"app/Page.js\",[\"main\"],\"default\"]\n");
    EXPECT_EQ(out.chunks[1], "2:SSymbol.for(\"react.suspense\")\n");
    EXPECT_TRUE(out.chunks[2].starts_with("3:[\"$\",\"react.suspense\",null,{\"fallback\":\"wait\"")) << out.chunks[2];
    EXPECT_TRUE(out.chunks[3].starts_with("4:[\"$\",\"$L1\",null,")) << out.chunks[3];
    EXPECT_NE(out.chunks[3].find("\"T\""), std::string::npos) << out.chunks[3];
    // The update names $L3, the id of the boundary row above, so the late content lands in the
    // place of its fallback.
    EXPECT_TRUE(out.chunks[4].starts_with("5:[\"$\",\"$L3\",null,{\"children\":[\"$\",\"b\"")) << out.chunks[4];
    EXPECT_NE(out.chunks[4].find("later"), std::string::npos);
    EXPECT_EQ(out.chunks[5], "STREAM_COMPLETE\n");
    // The same backend answers single renders.
    Reply single = get(server.port(), "/rsc/render/Page");
    EXPECT_EQ(single.status, 200);
    EXPECT_EQ(single.header("Content-Type"), "text/x-component");
  }
  handle.runtime->shutdown();
}

// HTTP/1.0 has no chunked encoding, so the rows are sent as they are and closing the connection
// marks the end of the body.
TEST(StreamRoute, Http10BodyIsUnframed) {
  StreamServer s;
  RawClient client(s.server.port());
  client.send(stream_request(R"({"component_id":"Plain"})", "HTTP/1.0"));
  auto received = client.read_until_closed(std::chrono::seconds(20));
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->starts_with("HTTP/1.0 200 OK\r\n")) << *received;
  EXPECT_EQ(received->find("chunked"), std::string::npos);
  // No props are sent, so the component greets "world" where the earlier test passed a name.
  // Masking leaves the head usable, as it changes only element ids.
  EXPECT_TRUE(masked(*received).ends_with("\r\n\r\n1:I[\"app/Plain.js\",[\"main\"],\"default\"]\n2:[\"$\",\"$L1\",null,{\"children\":[\"$\",\"p\",\"element-ID\",{\"children\":[\"hello world\"]}]}]\nSTREAM_COMPLETE\n")) << *received;
}

}  // namespace
}  // namespace kelp
