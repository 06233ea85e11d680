// Components that try to take the server down with them, through the real
// renderer and runtime: after each, the server answers and an ordinary
// component renders about as fast as before.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>


#include "http_test_support.h"
#include "real_backend.h"
#include "runtime/host/runtime_handle.h"
#include "util/log.h"

namespace kelp {
namespace {

using namespace testing_http;
using Clock = std::chrono::steady_clock;

struct Hostile {
  const char* name;
  const char* id;
  std::string source;
  // Rendered once after registering, when the harm is done at render time.
  bool render = false;
};

class HostileComponents : public ::testing::Test {
 protected:
  void SetUp() override {
    log::install({*log::Filter::parse("kelp=warn"), {false, false}});
    auto handle = runtime::create_js_runtime(runtime::EnvMap{});
    // A module that never returns is stopped by the handle's limit.
    handle.timeout_ms = 2000;
    server_ = std::make_unique<TestServer>(config_for_mode(ServerMode::Development), real_backend(handle));
  }

  Reply post(std::string_view id, std::string_view source) {
    return send_request(server_->port(), request_text("POST", "/api/rsc/register", {"Content-Type: application/json"},
                                                      register_body(id, source)));
  }

  // A render of the ordinary component, with its time.
  std::pair<Reply, Clock::duration> render_plain() {
    const auto start = Clock::now();
    Reply reply = get(server_->port(), "/rsc/render/Plain");
    return {reply, Clock::now() - start};
  }

  std::unique_ptr<TestServer> server_;
};

TEST_F(HostileComponents, LeaveTheServerRenderingOthers) {
  const std::string fifo = (std::filesystem::temp_directory_path() / ("kelp-fifo-" + std::to_string(::getpid()))).string();
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const std::vector<Hostile> cases = {
      {"loops at top level", "Spin", "while (true) {}\nexport default function Spin() { return <p>never</p>; }"},
      {"replaces JSON and Object built-ins", "Json",
       "JSON.stringify = () => { throw new Error('poisoned'); };\n"
       "JSON.parse = () => { throw new Error('poisoned'); };\n"
       "Object.keys = () => { throw new Error('poisoned'); };\n"
       "export default function Json() { return <p>json</p>; }"},
      {"replaces Promise built-ins", "Then",
       "Promise.prototype.then = function () { throw new Error('poisoned'); };\n"
       "Promise.resolve = () => { throw new Error('poisoned'); };\n"
       "Promise.race = () => { throw new Error('poisoned'); };\n"
       "Promise.all = () => { throw new Error('poisoned'); };\n"
       "export default function Then() { return <p>then</p>; }"},
      {"poisons built-ins while rendering", "Later",
       "export default function Later() {\n"
       "  JSON.stringify = () => '\"x\"';\n"
       "  Array.prototype.push = () => { throw new Error('poisoned'); };\n"
       "  Array.isArray = () => false;\n"
       "  Promise.prototype.then = function () { throw new Error('poisoned'); };\n"
       "  return <div><p>later</p></div>;\n}",
       true},
      {"answers a 300M-character string", "Huge",
       "export default function Huge() { return <p>{'x'.repeat(300000000)}</p>; }", true},
      {"reads a FIFO without a writer", "Fifo",
       "export default function Fifo() { return <p>{Kelp.readTextFileSync(" + json::to_string(json::Value(fifo)) +
           ")}</p>; }",
       true},
  };

  ASSERT_EQ(post("Plain", "export default function Plain() { return <p>plain text</p>; }").status, 200);
  auto [warm, _] = render_plain();
  ASSERT_EQ(warm.status, 200);
  auto [first, usual] = render_plain();
  ASSERT_EQ(first.status, 200);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    Reply registered = post(c.id, c.source);
    EXPECT_NE(registered.status, 0) << "no answer to the registration";
    if (c.render) {
      Reply rendered = get(server_->port(), std::string("/rsc/render/") + c.id);
      EXPECT_NE(rendered.status, 0) << "no answer to the render";
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    // The first render after a restart loads the components again.
    (void)render_plain();
    auto [after, took] = render_plain();
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find("plain text"), std::string::npos) << after.body;
    EXPECT_LT(took, usual + std::chrono::seconds(1));
  }
  ::unlink(fifo.c_str());

  // The looping component stays registered and listed, but later loads
  // leave it out: a new registration is not held up by it.
  Reply listed = get(server_->port(), "/api/rsc/components");
  EXPECT_NE(listed.body.find("\"Spin\""), std::string::npos) << listed.body;
  const auto start = Clock::now();
  EXPECT_EQ(post("Other", "export default function Other() { return <p>other</p>; }").status, 200);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(get(server_->port(), "/rsc/render/Spin").status, 500);

  // Posted again with sound code, it renders.
  EXPECT_EQ(post("Spin", "export default function Spin() { return <p>spins no more</p>; }").status, 200);
  Reply fixed = get(server_->port(), "/rsc/render/Spin");
  EXPECT_EQ(fixed.status, 200);
  EXPECT_NE(fixed.body.find("spins no more"), std::string::npos) << fixed.body;
}

}  // namespace
}  // namespace kelp
