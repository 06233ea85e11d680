// The registration routes over the real renderer and runtime: what is
// posted renders, a failing source leaves the renderer serving.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "http_test_support.h"
#include "real_backend.h"
#include "rsc/renderer/rsc_renderer.h"
#include "runtime/host/runtime_handle.h"
#include "server/renderer_backend.h"
#include "util/log.h"

namespace kelp {
namespace {

using namespace testing_http;

TEST(RegistrationOverTheRenderer, PostedSourceRendersAndAFailureLeavesItServing) {
  // Installed before the server starts, so that the registration error expected below passes the
  // info filter and can be captured from stdout.
  log::install({*log::Filter::parse("kelp=info"), {false, false}});
  TestServer server(config_for_mode(ServerMode::Development), real_backend());
  const auto port = server.port();
  auto post = [port](std::string_view path, const std::string& body) {
    return send_request(port, request_text("POST", path, {"Content-Type: application/json"}, body));
  };

  // Both posts use the id "Note" with different text, so the render below shows which source is in
  // force.
  Reply first = post("/api/rsc/register",
                     register_body("Note", "export default function Note() { return <p>first text</p>; }"));
  Reply second = post("/api/rsc/register",
                      register_body("Note", "export default function Note() { return <p>second text</p>; }"));
  // The two answers are identical. A replacement is not reported to the caller, so only the render
  // can show that the second source won.
  for (const Reply& r : {first, second}) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"success":true,"component_id":"Note"})");
  }
  Reply note = get(port, "/rsc/render/Note");
  EXPECT_EQ(note.status, 200);
  EXPECT_NE(note.body.find("second text"), std::string::npos) << note.body;
  EXPECT_EQ(note.body.find("first text"), std::string::npos) << note.body;

  // The capture covers just the broken post. It is read after the reply has come back, so the test
  // relies on the error being logged before the response is sent.
  testing::internal::CaptureStdout();
  // The parameter list is never closed, so this source cannot be parsed and the failure belongs to
  // registration, not to a later render.
  Reply broken = post("/api/rsc/register", register_body("Broken", "export default function Broken( { return <p>; }"));
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(broken.status, 500);
  // The caller gets a bare 500; the reason is found only in the log.
  EXPECT_EQ(broken.body, "");
  EXPECT_NE(logged.find("kelp::server: Failed to register component Broken: "), std::string::npos) << logged;

  // Renders the earlier component again, since a failed registration must not disturb what was
  // registered before it.
  Reply after = get(port, "/rsc/render/Note");
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("second text"), std::string::npos) << after.body;

  Reply client = post("/api/rsc/register-client",
                      R"({"component_id":"Counter","file_path":"src/components/Counter.tsx","export_name":"default"})");
  EXPECT_EQ(client.status, 200);
  EXPECT_EQ(client.body, R"({"success":true,"component_id":"Counter"})");
  Reply listed = get(port, "/api/rsc/components");
  // The quotes are part of the needle, so only a complete JSON string matches and not a longer id
  // that contains the name.
  EXPECT_NE(listed.body.find("\"Note\""), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("\"Broken\""), std::string::npos) << listed.body;
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

using namespace testing_http;

// The bundled example, as `make run` serves it from the repository's root:
// development lookup registers its components from source, with their
// imports, and they render.
TEST(ExampleApp, ComponentsRegisterFromSourceAndRender) {
  log::install({*log::Filter::parse("kelp=info"), {false, false}});
  // The working directory belongs to the whole process, so it is saved here and put back once the
  // lookups are done.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(KELP_SOURCE_DIR);
  auto renderer = rsc::new_rsc_renderer(runtime::create_js_runtime(runtime::EnvMap{}), rsc::RendererSettings{});
  auto backend = make_rsc_render_backend(renderer);
  asio::io_context io;
  // Spawning only queues the work. Nothing runs until io.run(), which returns when both this and
  // the lookups have finished.
  auto ready = asio::co_spawn(io, backend->initialize(), asio::use_future);
  // The registered id, or "error: " and why.
  auto find = [&](std::string id) -> asio::awaitable<std::string> {
    // Works on the same renderer that the backend wraps, so what is registered here is what the
    // server renders later.
    auto found = co_await rsc::find_component(*renderer, std::move(id));
    co_return found ? found.value() : "error: " + found.error().display();
  };
  // One after the other, as the server's renderer lock would order them.
  auto both = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    std::string first = co_await find("Hello");
    co_return std::pair{first, co_await find("SlowList")};
  };
  auto found = asio::co_spawn(io, both(), asio::use_future);
  io.run();
  // Restored ahead of the first ASSERT, because a failing ASSERT leaves the test at once and would
  // keep later tests in the wrong directory.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(ready.get());
  const auto [hello_id, slow_id] = found.get();
  ASSERT_FALSE(hello_id.starts_with("error: ")) << hello_id;
  ASSERT_FALSE(slow_id.starts_with("error: ")) << slow_id;

  TestServer server(config_for_mode(ServerMode::Development), std::move(backend));
  // The query decodes to {"name":"Kelp"}, so finding "Hello, Kelp!" shows that the props reached
  // the component.
  Reply r = get(server.port(), "/rsc/render/" + hello_id + "?props=%7B%22name%22%3A%22Kelp%22%7D");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Hello, Kelp!"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("server"), std::string::npos) << r.body;
  Reply list = get(server.port(), "/rsc/render/" + slow_id);
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("Dulse"), std::string::npos) << list.body;
}

}  // namespace
}  // namespace kelp
