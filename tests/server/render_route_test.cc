// The render route over the real renderer and runtime: registered TSX
// components rendered through the server.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "http_test_support.h"
#include "rsc/renderer/rsc_renderer.h"
#include "runtime/host/runtime_handle.h"
#include "server/renderer_backend.h"
#include "util/log.h"

namespace kelp {
namespace {

using namespace testing_http;

// Runs one coroutine to its end on a private io_context and blocks the caller meanwhile. run()
// returns once no work is left, and get() then hands over the result or rethrows the coroutine's
// exception.
template <class T>
T await_here(asio::awaitable<T> op) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return future.get();
}

using Sources = std::initializer_list<std::pair<const char*, const char*>>;

// A production server over the real renderer and runtime with these
// components registered; the runtime shuts down with it.
struct Served {
  // Kept as a member and passed on without being moved, because the destructor still needs it for
  // the shutdown.
  runtime::JsRuntimeHandle runtime = runtime::create_js_runtime(runtime::EnvMap{});
  std::unique_ptr<TestServer> server;

  // Registers the sources, initialises the backend and only then starts the server. A failure on
  // the way is reported and leaves server null, so tests must assert on it before asking for the
  // port.
  explicit Served(Sources sources) {
    auto renderer = rsc::new_rsc_renderer(runtime, rsc::RendererSettings{});
    renderer->production = true;  // nothing registered from disk
    for (const auto& [id, source] : sources) {
      auto registered = await_here(rsc::register_component(*renderer, id, source));
      if (!registered) {
        ADD_FAILURE() << id << ": " << registered.error().display();
        return;
      }
    }
    auto backend = make_rsc_render_backend(renderer);
    auto ready = await_here(backend->initialize());
    // Initialisation can return an error or succeed without the backend counting as initialised;
    // the message tells the two apart.
    if (!ready || !backend->initialized()) {
      ADD_FAILURE() << (ready ? "not initialized" : ready.error().display());
      return;
    }
    server = std::make_unique<TestServer>(config_for_mode(ServerMode::Production), std::move(backend));
  }
  ~Served() {
    // The server goes first, so that nothing is still serving renders when the runtime beneath it
    // shuts down.
    server.reset();
    runtime.runtime->shutdown();
  }
};

TEST(RenderRoute, RegisteredComponentsAnswerTheirPayloadAndFailuresAnswer500) {
  log::install({*log::Filter::parse("kelp=info"), {false, false}});
  // Both sources register without error. Boom throws inside its function body, which runs only
  // when it is rendered.
  Served served({
      {"Table", R"TSX(
export default function Table({ title }: { title?: string }) {
  return (
    <table>
      <caption>{title ?? "untitled"}</caption>
      <tbody>{[1, 2].map((n) => <tr key={n}><td>{"cell " + n}</td></tr>)}</tbody>
    </table>
  );
})TSX"},
      {"Boom", "export default function Boom() { throw new Error('kaboom'); }"},
  });
  ASSERT_TRUE(served.server);
  const auto port = served.server->port();

  Reply table = get(port, "/rsc/render/Table");
  EXPECT_EQ(table.status, 200);
  EXPECT_EQ(table.header("Content-Type"), "text/x-component");
  // In React's payload format an element is an array that opens with "$" and its tag, so this
  // finds a real table element and not just the word.
  EXPECT_NE(table.body.find(R"(["$","table",)"), std::string::npos) << table.body;
  EXPECT_NE(table.body.find("cell 2"), std::string::npos) << table.body;
  EXPECT_NE(table.body.find("untitled"), std::string::npos) << table.body;

  // The query decodes to {"title":"Sales"}, which must replace the fallback and not appear beside
  // it.
  Reply titled = get(port, "/rsc/render/Table?props=%7B%22title%22%3A%22Sales%22%7D");
  EXPECT_EQ(titled.status, 200);
  EXPECT_NE(titled.body.find("Sales"), std::string::npos) << titled.body;
  EXPECT_EQ(titled.body.find("untitled"), std::string::npos);

  ::testing::internal::CaptureStdout();
  Reply boom = get(port, "/rsc/render/Boom");
  Reply missing = get(port, "/rsc/render/Missing");
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(boom.status, 500);
  EXPECT_TRUE(boom.body.empty());
  EXPECT_NE(logged.find("ERROR http_request{method=GET path=/rsc/render/{component_id} request_id="),
            std::string::npos)
      << logged;
  // The logged text names the component and the thrown message, neither of which the caller sees
  // in the empty 500 body.
  EXPECT_NE(logged.find("Failed to render RSC component Boom: JavaScript execution error: RSC rendering error for "
                        "component 'Boom': kaboom\n"),
            std::string::npos)
      << logged;
  // An unknown component also answers 500, not 404; the log line is what tells it from a throwing
  // one.
  EXPECT_EQ(missing.status, 500);
  EXPECT_NE(logged.find("Failed to render RSC component Missing: Not found: Component not found: Missing"),
            std::string::npos);

  // The server keeps rendering after a failure; the listing shows the registry.
  EXPECT_EQ(get(port, "/rsc/render/Table").status, 200);
  // (in the registry's own order)
  const std::string listing = get(port, "/api/rsc/components").body;
  // Either order is accepted, but the comparison is otherwise exact, so the failed lookup of
  // Missing must not have added an entry.
  EXPECT_TRUE(listing == R"({"success":true,"components":["Table","Boom"]})" ||
              listing == R"({"success":true,"components":["Boom","Table"]})")
      << listing;
}

// A component sees the platform's Node and URL behaviour: ticks before
// promise callbacks, punycode hosts kept, Buffer's base64url.
TEST(RenderRoute, ComponentsSeeThePlatformGlobals) {
  // The promise callback is queued before the tick, so "tick promise" can only come from ticks
  // having priority. Awaiting the timer lets both callbacks run before the order is read.
  Served served({{"Platform", R"TSX(
export default async function Platform() {
  const order: string[] = [];
  Promise.resolve().then(() => order.push("promise"));
  process.nextTick(() => order.push("tick"));
  await new Promise((r) => setTimeout(r, 1));
  const host = new URL("http://xn--nxasmq6b.com/a").host;
  return <p>{[order.join(" "), host, Buffer.from([0xfb, 0xff]).toString("base64url")].join("|")}</p>;
})TSX"}});
  ASSERT_TRUE(served.server);
  Reply reply = get(served.server->port(), "/rsc/render/Platform");
  EXPECT_EQ(reply.status, 200);
  // Bytes fb ff split into the six-bit values 62, 63 and 60, which base64url writes as "-_8"
  // without padding; plain base64 would give "+/8=".
  EXPECT_NE(reply.body.find("tick promise|xn--nxasmq6b.com|-_8"), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace kelp
