// Streams and what renders leave behind, against the real server, renderer
// and runtime with posted TSX: none of it may slow or break an ordinary
// render that comes after.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>


#include "http_test_support.h"
#include "real_backend.h"
#include "waits_component.h"
#include "rsc/renderer/rsc_renderer.h"
#include "runtime/host/runtime_handle.h"
#include "util/log.h"

namespace kelp {
namespace {

using namespace testing_http;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Scripts of a render, and of a stream, are stopped after this long: past
// the one second a render may spend on its own leftover work.
constexpr std::uint64_t kScriptLimitMs = 1500;

// Each source after Plain keeps the runtime busy differently. Loops never returns from its render.
// The others that use timers return their markup first: Chain rearms a zero-delay timer forever,
// Poll awaits 10 ms again and again, Spin blocks inside a callback 10 ms later, and Timers leaves
// 100,000 timers that are a minute from firing.
const std::vector<std::pair<const char*, const char*>> kComponents = {
    {"Plain", "export default function Plain() { return <p>plain</p>; }"},
    {"Waits", kWaits},
    {"Loops", "export default function Loops() { for (;;) {} }"},
    {"Chain", "export default function Chain() { const tick = () => setTimeout(tick, 0); tick(); return <p>chain</p>; }"},
    {"Poll", "export default function Poll() { (async () => { for (;;) await new Promise((r) => setTimeout(r, 10)); })(); "
             "return <p>poll</p>; }"},
    {"Spin", "export default function Spin() { setTimeout(() => { while (true) {} }, 10); return <p>spin</p>; }"},
    {"Timers", "export default function Timers() { for (let i = 0; i < 100000; i++) setTimeout(() => {}, 60000); "
               "return <p>timers</p>; }"},
};

// Serializing through the json types escapes quotes and newlines, so component source can be
// passed as it is. A key given twice keeps its last value.
std::string json_body(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object body;
  for (const auto& [key, value] : members) body[key] = value;
  return json::to_string(body);
}

// Owns the server and registers every component over HTTP on construction, so tests use the same
// routes as a real client. A refused registration is reported but does not stop the others.
class LiveServer {
 public:
  LiveServer() : server_(config(), backend()) {
    for (const auto& [id, source] : kComponents) {
      Reply r = post("/api/rsc/register", json_body({{"component_id", id}, {"component_code", source}}));
      EXPECT_EQ(r.status, 200) << id << ": " << r.body;
    }
  }

  std::uint16_t port() const { return server_.port(); }
  Reply post(std::string_view path, const std::string& body) {
    return send_request(port(), request_text("POST", path, {"Content-Type: application/json"}, body));
  }
  // A stream request on a connection of its own, left open and unread.
  std::unique_ptr<RawClient> open_stream(const std::string& body) {
    // The caller must hold on to the result, since destroying the client closes the connection.
    auto client = std::make_unique<RawClient>(port());
    client->send(request_text("POST", "/api/rsc/stream", {"Content-Type: application/json"}, body));
    return client;
  }
  // How long an ordinary render took; it must succeed.
  milliseconds render_plain() {
    // The time covers connecting, sending and reading the whole answer, so waiting in a queue
    // inside the server counts too.
    const auto start = Clock::now();
    Reply r = get(port(), "/rsc/render/Plain");
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("plain"), std::string::npos) << r.body;
    return took;
  }

 private:
  static Config config() {
    Config c = config_for_mode(ServerMode::Development);
    // Set here for the server and again in backend() for the renderer; the two have to agree for
    // kScriptLimitMs to hold on both paths.
    c.rsc.script_execution_timeout_ms = kScriptLimitMs;
    return c;
  }
  static std::unique_ptr<RenderBackend> backend() {
    rsc::RendererSettings settings;
    settings.script_execution_timeout_ms = kScriptLimitMs;
    return real_backend(runtime::create_js_runtime(runtime::EnvMap{}), settings);
  }

  TestServer server_;
};

// For example, waits(500) gives {"component_id":"Waits","props":{"ms":500}}.
std::string waits(int ms) { return json_body({{"component_id", "Waits"}, {"props", json::Object{{"ms", ms}}}}); }

TEST(Liveness, NothingAStreamOrAnEarlierRenderLeavesSlowsTheNextRender) {
  log::install({*log::Filter::parse("kelp=error"), {false, false}});
  LiveServer s;
  std::vector<milliseconds> warm;
  // The baseline has to be taken before any hostile case runs. The median of five ignores a slow
  // first render: 40, 5, 6, 5, 7 sorts to 5, 5, 6, 7, 40 and gives 6.
  for (int i = 0; i < 5; ++i) warm.push_back(s.render_plain());
  std::sort(warm.begin(), warm.end());
  const milliseconds usual = warm[2];

  // The cases share one server and run in this order, so a later case is also measured with
  // whatever earlier ones left behind.
  struct Case {
    const char* name;
    // Returns the connections to keep open while the render runs.
    std::function<std::vector<std::unique_ptr<RawClient>>(LiveServer&)> hostile;
  } cases[] = {
      {"a stream waiting 3 s for its Suspense child",
       [](LiveServer& s) {
         std::vector<std::unique_ptr<RawClient>> open;
         // Three seconds is well past the one-second allowance checked below, so a render that had
         // to wait for this stream to finish would fail.
         open.push_back(s.open_stream(waits(3000)));
         return open;
       }},
      {"ten streams waiting 1 s each",
       [](LiveServer& s) {
         std::vector<std::unique_ptr<RawClient>> open;
         // Handled one after another these would take about ten seconds, so renders within the
         // allowance show that the waits do not add up in front of them.
         for (int i = 0; i < 10; ++i) open.push_back(s.open_stream(waits(1000)));
         return open;
       }},
      {"64 streams nobody reads",
       [](LiveServer& s) {
         std::vector<std::unique_ptr<RawClient>> open;
         for (int i = 0; i < 64; ++i) open.push_back(s.open_stream(waits(1000)));
         return open;
       }},
      {"a stream whose component loops",
       [](LiveServer& s) {
         // The loop never ends by itself, so an answer can only come once the script has been
         // stopped. send_request waits up to ten seconds, far longer than the 1500 ms limit.
         EXPECT_EQ(s.post("/api/rsc/stream", json_body({{"component_id", "Loops"}})).status, 500);
         return std::vector<std::unique_ptr<RawClient>>{};
       }},
      {"a render leaving a zero-delay timer chain", [](LiveServer& s) {
         // The render itself must succeed even though its timer chain never runs dry; the same
         // holds for Poll and Timers.
         EXPECT_EQ(get(s.port(), "/rsc/render/Chain").status, 200);
         return std::vector<std::unique_ptr<RawClient>>{};
       }},
      {"a render leaving a polling loop", [](LiveServer& s) {
         EXPECT_EQ(get(s.port(), "/rsc/render/Poll").status, 200);
         return std::vector<std::unique_ptr<RawClient>>{};
       }},
      {"a render whose timer callback spins", [](LiveServer& s) {
         (void)get(s.port(), "/rsc/render/Spin");
         // Spin's own status is left unchecked; only the plain renders that follow are judged.
         return std::vector<std::unique_ptr<RawClient>>{};
       }},
      {"a render leaving 100k one-minute timers", [](LiveServer& s) {
         EXPECT_EQ(get(s.port(), "/rsc/render/Timers").status, 200);
         return std::vector<std::unique_ptr<RawClient>>{};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holding the clients here keeps their connections open through the three renders; they close
    // at the end of each pass. With a usual time of 6 ms, every render must take under 1006 ms.
    auto open = c.hostile(s);
    // Renders queue behind the streams' lookups on the renderer's lock.
    for (int i = 0; i < 3; ++i) EXPECT_LT(s.render_plain(), usual + milliseconds(1000)) << "render " << i;
  }
}

TEST(Liveness, AStreamKeepsTheComponentItStartedWith) {
  log::install({*log::Filter::parse("kelp=error"), {false, false}});
  LiveServer s;
  auto stream = s.open_stream(waits(500));
  // Gives the stream time to look up the old source and start waiting. If the registration came
  // first, the stream would rightly show the new text and the test would prove nothing.
  std::this_thread::sleep_for(milliseconds(100));
  // Registration takes the renderer's lock, which the waiting stream does not hold.
  const std::string changed = std::string(kWaits).replace(std::string(kWaits).find("after {ms}"), 10, "changed");
  const auto start = Clock::now();
  EXPECT_EQ(s.post("/api/rsc/register", json_body({{"component_id", "Waits"}, {"component_code", json::Value(changed)}})).status,
            200);
  // About 400 ms of the stream's 500 ms wait remain after the sleep, so a registration that had to
  // wait for the stream would not fit under this bound.
  EXPECT_LT(Clock::now() - start, milliseconds(400));
  auto body = stream->read_until_closed(std::chrono::seconds(5));
  // An empty optional means the stream was still open after five seconds; the checks below
  // dereference it, so the test stops here.
  ASSERT_TRUE(body);
  // The late text must come from the source the stream began with, although the new one was
  // registered before that text was sent.
  EXPECT_NE(body->find("after "), std::string::npos) << *body;
  EXPECT_EQ(body->find("changed"), std::string::npos) << *body;
  EXPECT_NE(body->find("STREAM_COMPLETE"), std::string::npos) << *body;
}

}  // namespace
}  // namespace kelp
