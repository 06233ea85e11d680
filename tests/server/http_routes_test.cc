#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "server/http/component_id.h"
#include "util/log.h"
#include "server/http/origin_policy.h"
#include "server/http/render_props.h"
#include "server/status_routes.h"
#include "http_test_support.h"
#include "vite_proxy/proxy_harness.h"

namespace kelp {
namespace {

using namespace testing_http;

// What the routes saw of the renderer, shared with the test.
struct RendererLog {
  // Guards props alone; the two counters are atomic so that a test can poll them without taking
  // the lock.
  std::mutex mutex;
  std::vector<std::optional<std::string>> props;
  std::atomic<int> active{0};
  std::atomic<int> finished{0};
};

// Renders any id as "rendered:" + id; "Boom" fails; "Slow" waits until
// cancelled; "Late" answers after 1.5 s.
class StandInRenderer final : public StandInBackend {
 public:
  // The test's Served object holds the same log, so what is recorded here can be read from outside
  // the server.
  explicit StandInRenderer(std::shared_ptr<RendererLog> log) : log_(std::move(log)) {}

  // The id and props are taken by value, so the coroutine's frame owns them across each wait
  // below.
  asio::awaitable<Result<std::string, ServerError>> render(std::string id, std::optional<std::string> props,
                                                          std::function<void()>) override {
    {
      // The inner block ends the lock before the first co_await. Held across a wait, it would
      // block other renders and might be released on a different thread.
      std::lock_guard lock(log_->mutex);
      log_->props.push_back(props);
    }
    // Counts by scope, so a render that is cancelled in a wait is counted as ended just like one
    // that returns, because the exception from the timer unwinds through the destructor.
    struct Active {
      RendererLog& log;
      explicit Active(RendererLog& l) : log(l) { ++log.active; }
      ~Active() {
        --log.active;
        ++log.finished;
      }
    } active(*log_);
    if (id == "Boom") co_return Err(ServerError::js_execution("Error: boom"));
    // The line is logged after the wait, when the coroutine has been resumed;
    // HandlerLinesCarryTheirRequestSpan checks which request it is attributed to.
    if (id.starts_with("Wait")) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::use_awaitable);
      log::info("kelp::test", "waited {}", id);
    }
    if (id == "Slow" || id == "Late") {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Sixty seconds is far beyond the five seconds for which the tests poll, so a "Slow" render
      // that ends within a test was cancelled. "Late" outlasts the one-second limit set in
      // ConnectionTimeLimits.
      timer.expires_after(id == "Slow" ? std::chrono::seconds(60) : std::chrono::milliseconds(1500));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return "rendered:" + id;
  }

  // The listing test relies on this order, and the status test on there being two.
  std::vector<std::string> list_component_ids() override { return {"Table", "Card"}; }

 private:
  std::shared_ptr<RendererLog> log_;
};

Config config_for(ServerMode mode) {
  Config config = config_for_mode(mode);
  config.server.origin = "https://app.example";
  // No Vite dev server answers there.
  config.vite.port = vite_proxy::testing::free_port();
  return config;
}

// With use_config set, the given config is served as it is and mode is ignored; otherwise config
// is ignored and built from mode.
struct Served {
  explicit Served(ServerMode mode, Config config = {}, bool use_config = false)
      : log(std::make_shared<RendererLog>()),
        server(use_config ? config : config_for(mode), std::make_unique<StandInRenderer>(log)) {}
  // Must stay declared before server: members are initialised in this order, and the renderer made
  // for server copies this pointer.
  std::shared_ptr<RendererLog> log;
  TestServer server;
};

// Either header counts, because an answer to a request without an allowed origin can carry the
// methods line and no origin line.
bool has_cors(const Reply& r) { return r.has("Access-Control-Allow-Methods") || r.has("Access-Control-Allow-Origin"); }
// One header stands for the whole security layer here; HeadersOfTheLayersInOrder checks the full
// set.
bool has_security(const Reply& r) { return r.header("X-Frame-Options") == "DENY"; }

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  bool cors;
  bool security;
  const char* allow = nullptr;  // the 405 answer's Allow header
};

// Sends one request for each row and checks the layers by the headers they leave. The trace names
// the method and target, so a failing row can be told from the others.
void check_routes(std::uint16_t port, const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const bool head = std::string_view(c.method) == "HEAD";
    Reply r = send_request(port, request_text(c.method, c.target), head);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(has_cors(r), c.cors);
    EXPECT_EQ(has_security(r), c.security);
    if (c.allow) {
      EXPECT_EQ(r.header("Allow"), c.allow);
    }
    // A missing header compares unequal to "*" and passes; what is ruled out is the wildcard.
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin") == "*");
  }
}

// A 415 shows that the route was found and stopped at the missing content type, so no row
// registers anything. An exact route wins over the catch-all under /api: OPTIONS on
// /api/rsc/register is 405 because that route takes POST alone, while OPTIONS on the unknown
// /api/other/path reaches the catch-all and gets 204. An empty id does not match the render route
// and falls through to the static files.
TEST(HttpRoutes, DevelopmentTableMethodsAndLayers) {
  Served s(ServerMode::Development);
  check_routes(s.server.port(), {
      {"GET", "/api/test", 200, true, false},
      {"POST", "/api/test", 405, true, false, "GET,HEAD"},
      {"POST", "/api/rsc/stream", 415, true, false},
      {"OPTIONS", "/api/rsc/stream", 204, true, false},
      {"GET", "/api/rsc/stream", 405, true, false, "POST,OPTIONS"},
      {"POST", "/api/rsc/register", 415, true, false},
      {"OPTIONS", "/api/rsc/register", 405, true, false, "POST"},
      {"POST", "/api/rsc/register-client", 415, true, false},
      {"POST", "/api/rsc/hmr-register", 415, true, false},
      {"GET", "/api/rsc/components", 200, true, false},
      {"GET", "/api/rsc/health", 200, true, false},
      {"GET", "/api/rsc/status", 200, true, false},
      {"GET", "/_rsc_status", 200, true, false},
      {"GET", "/rsc/render/Table", 200, true, false},
      {"GET", "/rsc/render/Boom", 500, true, false},
      {"OPTIONS", "/api/other/path", 204, true, false},
      {"GET", "/api/anything", 405, true, false, "OPTIONS"},
      {"GET", "/vite-server/", 502, true, false},  // no upgrade: relayed, and Vite is not there
      {"GET", "/vite-server/src/main.ts", 502, true, false},
      {"DELETE", "/vite-server/x", 502, true, false},
      // The static fallback: no route, no CORS.
      {"GET", "/", 404, false, false},
      {"GET", "/index.html", 404, false, false},
      {"POST", "/rsc/render/Table", 405, true, false, "GET,HEAD"},
      {"GET", "/rsc/render/", 404, false, false},
  });
}

// Here the CORS headers appear on the OPTIONS answers alone, and the security headers on the API
// and render routes. The /vite-server path is not relayed in this mode, so it ends as a plain 404
// from the static files.
TEST(HttpRoutes, ProductionTableMethodsAndLayers) {
  Served s(ServerMode::Production);
  check_routes(s.server.port(), {
      {"GET", "/api/rsc/health", 200, false, true},
      {"OPTIONS", "/api/rsc/stream", 204, true, true},
      {"OPTIONS", "/api/anything", 204, true, true},
      {"GET", "/api/anything", 405, false, true, "OPTIONS"},
      {"GET", "/rsc/render/Table", 200, false, true},
      {"GET", "/rsc/render/Boom", 500, false, true},
      {"POST", "/api/rsc/register", 415, false, true},
      // The static routes sit outside the security layer.
      {"GET", "/", 404, false, false},
      {"GET", "/assets/app.js", 404, false, false},
      {"GET", "/vite-server/x", 404, false, false},
      {"POST", "/", 405, false, false, "GET,HEAD"},
  });
}

TEST(HttpRoutes, HeadersOfTheLayersInOrder) {
  Served prod(ServerMode::Production);
  Reply r = get(prod.server.port(), "/api/rsc/health");
  std::vector<std::string> names;
  // Names are gathered in the order of the reply's header list, so the comparison below fails on a
  // changed order as well as on a missing or extra header.
  for (const auto& [name, value] : r.headers) {
    if (name.starts_with("X-") || name == "Strict-Transport-Security" || name == "Content-Security-Policy") {
      names.push_back(name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"X-Content-Type-Options", "X-Frame-Options", "X-XSS-Protection",
                                             "Strict-Transport-Security", "Content-Security-Policy"}));
  // Compares the length alone, so an edit to the policy that changes its length must change this
  // number too.
  EXPECT_EQ(r.header("Content-Security-Policy")->size(), 182u);
  EXPECT_EQ(r.header("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(r.header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");

  Served dev(ServerMode::Development);
  Reply pre = send_request(dev.server.port(),
                       request_text("OPTIONS", "/api/rsc/stream",
                                    {"Origin: http://localhost:5173", "Access-Control-Request-Method: POST"}));
  EXPECT_EQ(pre.status, 204);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_FALSE(pre.has("Content-Type"));
  std::vector<std::pair<std::string, std::string>> cors;
  // Vary is gathered along with the CORS headers because the answer depends on the request's
  // Origin; it is expected last.
  for (const auto& h : pre.headers) {
    if (h.first.starts_with("Access-Control-") || h.first == "Vary") cors.push_back(h);
  }
  EXPECT_EQ(cors, (std::vector<std::pair<std::string, std::string>>{
                      {"Access-Control-Allow-Origin", "http://localhost:5173"},
                      {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
                      {"Access-Control-Allow-Headers",
                       "Content-Type, Authorization, Accept, Origin, X-Requested-With, Cache-Control, X-RSC-Streaming"},
                      {"Access-Control-Max-Age", "86400"},
                      {"Vary", "Origin"}}));
}

TEST(HttpRoutes, HeadAnswersTheGetHeadWithoutBody) {
  Served s(ServerMode::Development);
  Reply get_reply = get(s.server.port(), "/api/test");
  EXPECT_EQ(get_reply.body, "Hello from Kelp server!");
  EXPECT_EQ(get_reply.header("Content-Type"), "text/plain; charset=utf-8");

  // A HEAD answer has no body: a following request on the same connection
  // must parse cleanly.
  RawClient client(s.server.port());
  std::string head = request_text("HEAD", "/api/test");
  // The 17 characters of "Connection: close" are swapped so that the connection survives the HEAD.
  // The GET behind it still asks for a close, which is what ends read_until_closed.
  head.replace(head.find("Connection: close"), 17, "Connection: keep-alive");
  client.send(head + request_text("GET", "/_rsc_status"));
  auto all = client.read_until_closed(std::chrono::seconds(10));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->find("Hello from Kelp"), std::string::npos) << *all;
  // 23 is the length of "Hello from Kelp server!". The GET's own body has 18 bytes, so this length
  // can only come from the HEAD answer, which announces the body it leaves out.
  EXPECT_NE(all->find("Content-Length: 23\r\n"), std::string::npos) << *all;
  EXPECT_TRUE(all->ends_with("{\"status\":\"ready\"}")) << *all;
}

TEST(HttpRoutes, AnswersWithoutBodyStillCloseWhenAsked) {
  Served s(ServerMode::Development);
  for (const char* method : {"HEAD", "OPTIONS"}) {
    RawClient client(s.server.port());
    // Comparing with a std::string compares the characters; two const char pointers would compare
    // addresses.
    client.send(request_text(method, method == std::string("HEAD") ? "/api/test" : "/api/x"));
    auto all = client.read_until_closed(std::chrono::seconds(10));
    ASSERT_TRUE(all) << method;
    // The blank line that ends the head must be the last thing received, so a stray body or chunk
    // marker would fail here.
    EXPECT_TRUE(all->ends_with("\r\n\r\n")) << *all;
  }
}

TEST(HttpRoutes, Http10ClientsGetAnHttp10AnswerAndAClose) {
  Served s(ServerMode::Development);
  RawClient client(s.server.port());
  // Version 1.0 needs no Host header and closes by default, so the request asks for neither.
  client.send("GET /api/test HTTP/1.0\r\n\r\n");
  auto all = client.read_until_closed(std::chrono::seconds(10));
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->starts_with("HTTP/1.0 200 OK\r\n")) << *all;
  EXPECT_TRUE(all->ends_with("Hello from Kelp server!"));
}

TEST(HttpRoutes, CorsAllowList) {
  Served s(ServerMode::Development);
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> reflected;  // nothing: no CORS headers at all
  };
  const std::string own_host = "Host: app.example:8080";
  const Case cases[] = {
      {{"Origin: http://localhost:5173"}, "http://localhost:5173"},
      {{"Origin: http://127.0.0.1:9999"}, "http://127.0.0.1:9999"},
      {{"Origin: http://[::1]:3000"}, "http://[::1]:3000"},
      {{"Origin: https://app.example"}, "https://app.example"},
      {{"Origin: http://app.example:8080", own_host}, "http://app.example:8080"},
      {{"Origin: http://app.example:8080", "Host: other.example:8080"}, std::nullopt},
      {{"Origin: https://evil.example"}, std::nullopt},
      {{"Origin: null"}, std::nullopt},
      {{"Origin: http://localhost.evil.example"}, std::nullopt},
      {{"Origin: https://localhost:5173"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers[0]);
    Reply r = get(s.server.port(), "/api/rsc/health", c.headers);
    EXPECT_EQ(r.status, 200);
    // Expected on refused origins too: without it a cache could hand an answer made for one origin
    // to another.
    EXPECT_EQ(r.header("Vary"), "Origin");
    // Both sides are optionals, so a refused origin demands that the header be absent, not empty.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.reflected);
    EXPECT_EQ(r.has("Access-Control-Allow-Methods"), c.reflected.has_value());

    // A foreign preflight keeps the method lines but gets no origin.
    Reply pre = send_request(s.server.port(), request_text("OPTIONS", "/api/x", c.headers));
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), c.reflected);
    EXPECT_TRUE(pre.has("Access-Control-Allow-Methods"));
  }
}

TEST(HttpRoutes, CodeRunningRoutesRefuseForeignPagesAndRebindingHosts) {
  Served s(ServerMode::Development);
  struct Case {
    std::vector<std::string> headers;
    int status;  // 415: the guard let it through to the body's checks
  };
  // The last row is the difference from CORS: an Origin that matches the request's own Host is not
  // enough here, since the Host itself must be a known name. That stops a page whose name has been
  // pointed at this machine. A request with no Origin, as from a command-line tool, passes.
  const Case cases[] = {
      {{}, 415},
      {{"Origin: http://localhost:5173"}, 415},
      {{"Host: localhost:3000"}, 415},
      {{"Host: [::1]:3000"}, 415},
      {{"Origin: https://app.example"}, 415},
      {{"Origin: https://evil.example"}, 403},
      {{"Origin: null"}, 403},
      {{"Host: attacker.example:3000"}, 403},
      {{"Host: attacker.example", "Origin: http://attacker.example"}, 403},
  };
  // The three routes must share the guard. The body is valid, but it is sent without a content
  // type, so a request that passes still ends at 415 and registers nothing.
  for (const char* path : {"/api/rsc/register", "/api/rsc/register-client", "/api/rsc/hmr-register"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + (c.headers.empty() ? "" : c.headers[0]));
      Reply r = send_request(s.server.port(),
                         request_text("POST", path, c.headers, R"({"component_id":"a","component_code":"b"})"));
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_TRUE(r.body.starts_with("{\"error\":\"")) << r.body;
      }
    }
  }
  // The stream route runs registered components only: not guarded.
  Reply stream = send_request(s.server.port(), request_text("POST", "/api/rsc/stream", {"Origin: https://evil.example", "Content-Type: application/json"},
                                                        R"({"component_id":"a"})"));
  // Neither 403 nor 415: the foreign origin was let through and the content type accepted, and the
  // failure comes after both checks.
  EXPECT_EQ(stream.status, 500);
}

TEST(HttpRoutes, PeerRuleAndItsOptIn) {
  Config config = config_for(ServerMode::Development);
  // Builds the request by hand, because a test over a local socket could not appear to come from
  // 10.1.2.3. The port number plays no part in the expected results.
  auto request_from = [](const char* peer, std::vector<std::pair<std::string, std::string>> headers) {
    http::Request request;
    request.peer = tcp::endpoint(asio::ip::make_address(peer), 40000);
    for (auto& [k, v] : headers) request.message.set(k, v);
    return request;
  };
  struct Case {
    const char* peer;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused_strict;
    bool refused_opted_in;
  };
  const Case cases[] = {
      {"127.0.0.1", {{"Host", "127.0.0.1:3000"}}, false, false},
      {"127.8.0.2", {}, false, false},
      {"::1", {}, false, false},
      {"::ffff:127.0.0.1", {}, false, false},
      {"10.1.2.3", {{"Host", "127.0.0.1:3000"}}, true, false},
      {"::ffff:10.1.2.3", {}, true, false},
      {"10.1.2.3", {{"Origin", "https://evil.example"}}, true, true},
      {"10.1.2.3", {{"Host", "evil.example"}}, true, true},
  };
  const auto strict = http::make_origin_policy(config, false);
  const auto opted_in = http::make_origin_policy(config, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    auto request = request_from(c.peer, c.headers);
    EXPECT_EQ(http::registration_refusal(strict, request).has_value(), c.refused_strict);
    EXPECT_EQ(http::registration_refusal(opted_in, request).has_value(), c.refused_opted_in);
  }

  struct Env {
    const char* value;
    bool opted_in;
  };
  // "true" in either case and "1" opt in, and other values do not. The variable belongs to the
  // whole process, so it is removed afterwards to keep later tests from inheriting it.
  for (const Env& e : {Env{"true", true}, Env{"TRUE", true}, Env{"1", true}, Env{"false", false}, Env{"yes", false},
                       Env{"", false}}) {
    ::setenv("KELP_ALLOW_REMOTE_REGISTRATION", e.value, 1);
    EXPECT_EQ(http::remote_registration_opted_in(), e.opted_in) << e.value;
  }
  ::unsetenv("KELP_ALLOW_REMOTE_REGISTRATION");
  EXPECT_FALSE(http::remote_registration_opted_in());
}

// Lines a handler writes after resuming on another thread carry its own
// request's span and no other.
TEST(HttpRoutes, HandlerLinesCarryTheirRequestSpan) {
  // The info level is needed for the "waited" lines to be written at all; it must be in force
  // before the requests start.
  log::install({*log::Filter::parse("kelp=info"), {false, false}});
  Served s(ServerMode::Development);
  testing::internal::CaptureStdout();
  // Each render waits 100 ms, so the two requests overlap and their coroutines can resume in
  // either order, which is when a span could end up on the wrong line.
  std::thread other([&] { get(s.server.port(), "/rsc/render/Wait2"); });
  get(s.server.port(), "/rsc/render/Wait1");
  // Both requests must be over before the captured text is taken, or a line could be missing from
  // it.
  other.join();
  const std::string out = testing::internal::GetCapturedStdout();

  std::set<std::string> ids;
  for (const char* id : {"Wait1", "Wait2"}) {
    std::smatch m;
    // The path is logged as the route's pattern, so the two lines differ only in the id at the end
    // of the message and in the request id, which the group captures.
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex(std::string(R"(\n[^\n]* INFO http_request\{method=GET path=/rsc/render/)"
                                                         R"(\{component_id\} request_id=([0-9a-f-]{36})\}: kelp::test: waited )") +
                                             id + "\n")))
        << out;
    // Looks for a second span after the first; a request nested in another's span would show two.
    EXPECT_EQ(m.str().find("http_request{", m.str().find("http_request{") + 1), std::string::npos);
    ids.insert(m[1]);
  }
  // A set drops duplicates, so a size of 2 means that the two lines carried different request ids.
  EXPECT_EQ(ids.size(), 2u);
}

TEST(HttpRoutes, StatusHealthAndListing) {
  Served s(ServerMode::Production);
  const auto port = s.server.port();
  EXPECT_EQ(get(port, "/api/rsc/components").body, R"({"success":true,"components":["Table","Card"]})");
  EXPECT_EQ(get(port, "/_rsc_status").body, R"({"status":"ready"})");
  Reply health = get(port, "/api/rsc/health");
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  EXPECT_TRUE(std::regex_match(
      health.body,
      std::regex(R"(\{"status":"healthy","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"\})")))
      << health.body;

  const std::regex status_form(
      R"(\{"status":"running","mode":"production","uptime_seconds":(\d+),"request_count":(\d+),)"
      R"("components_registered":2,"memory_usage":(\d+)\})");
  auto request_count = [&] {
    std::smatch m;
    // The body needs a name of its own, because the match results point into the string and are
    // read after the match.
    std::string body = get(port, "/api/rsc/status").body;
    EXPECT_TRUE(std::regex_match(body, m, status_form)) << body;
    EXPECT_GT(std::stoull(m[3]), 0u);
    return m.empty() ? -1 : std::stoi(m[2]);
  };
  // The listing, status and health requests above, and this one itself, leave the count at 0.
  EXPECT_EQ(request_count(), 0);
  get(port, "/rsc/render/Table");
  get(port, "/rsc/render/Boom");
  get(port, "/rsc/render/a%00b");  // refused, yet counted on arrival
  get(port, "/api/rsc/components");
  // Table, Boom and the refused id make three; the listing does not count, so the number covers
  // render requests whatever their outcome.
  EXPECT_EQ(request_count(), 3);
}

TEST(HttpRoutes, Rfc3339Forms) {
  using namespace std::chrono;
  const sys_days day = 2025y / 1 / 31;
  struct Case {
    nanoseconds offset;
    const char* text;
  };
  // The fraction takes the shortest of none, three, six or nine digits that holds the value
  // exactly: 120 ms gives ".120", one microsecond ".000001" and five nanoseconds all nine digits.
  const Case cases[] = {
      {hours(12) + minutes(34) + seconds(56), "2025-01-31T12:34:56+00:00"},
      {milliseconds(120), "2025-01-31T00:00:00.120+00:00"},
      {microseconds(1), "2025-01-31T00:00:00.000001+00:00"},
      {nanoseconds(5), "2025-01-31T00:00:00.000000005+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_utc(system_clock::time_point(day) + c.offset), c.text);
}

TEST(HttpRoutes, RenderRouteAnswersThePayloadAndNormalisesProps) {
  Served s(ServerMode::Development);
  Reply ok = get(s.server.port(), "/rsc/render/Table");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "text/x-component");
  EXPECT_EQ(ok.header("Cache-Control"), "no-cache");
  EXPECT_EQ(ok.body, "rendered:Table");
  Reply failed = get(s.server.port(), "/rsc/render/Boom");
  EXPECT_EQ(failed.status, 500);
  // The renderer's message "Error: boom" must not reach the client.
  EXPECT_TRUE(failed.body.empty());

  struct Case {
    const char* query;
    std::optional<std::string> props;
  };
  // Blank props, an empty object and text that is not JSON all reach the renderer as no props, and
  // the request still succeeds. "+" decodes to a space and "%2B" to a plus sign: "+%5B1,+2%5D"
  // becomes " [1, 2]" and is passed on as "[1,2]".
  const Case cases[] = {
      {"", std::nullopt},
      {"?props=", std::nullopt},
      {"?props=%20%09", std::nullopt},
      {"?props=%7B%7D", std::nullopt},
      {"?props=not-json", std::nullopt},
      {"?props=%7B%22a%22%3A%201%7D", R"({"a":1})"},
      {"?other=1&props=+%5B1,+2%5D", "[1,2]"},
      {"?props=%7B%22s%22:%22x%2By%22%7D", R"({"s":"x+y"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The request must finish before the lock is taken, since the renderer needs the same lock to
    // record its props. Requests run one after another here, so the last entry belongs to this
    // one.
    EXPECT_EQ(get(s.server.port(), std::string("/rsc/render/Table") + c.query).status, 200);
    std::lock_guard lock(s.log->mutex);
    EXPECT_EQ(s.log->props.back(), c.props) << s.log->props.size();
  }
}

TEST(HttpRoutes, ComponentIdsAreCheckedAtEntry) {
  Served s(ServerMode::Development);
  struct Case {
    std::string encoded;
    int status;
    std::string id;  // as the renderer received it
  };
  // Ids are judged after percent-decoding. An encoded slash stays inside the id, and ".." is an
  // ordinary id that is not resolved as a path. The length limit is 1024, inclusive. Control
  // characters are refused, as are broken escapes and invalid UTF-8, including C0 AF, an overlong
  // form of "/".
  const Case cases[] = {
      {"src%2Fcomponents%2FButton.tsx%23default", 200, "src/components/Button.tsx#default"},
      {"%2Fabs%2FPage.tsx", 200, "/abs/Page.tsx"},
      {"C%3A%5Capp%5CCard.jsx", 200, "C:\\app\\Card.jsx"},
      {"..", 200, ".."},
      {"%E2%80%A8", 200, "\u2028"},
      {std::string(1024, 'a'), 200, std::string(1024, 'a')},
      {std::string(1025, 'a'), 400, ""},
      {"a%00b", 400, ""},
      {"a%0Ab", 400, ""},
      {"a%1Fb", 400, ""},
      {"a%7Fb", 400, ""},
      {"%FF", 400, ""},
      {"%C0%AF", 400, ""},
      {"%ZZ", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded.substr(0, 40));
    Reply r = get(s.server.port(), "/rsc/render/" + c.encoded);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "rendered:" + c.id);
    }
  }
  EXPECT_FALSE(http::component_id_problem("Table"));
  // Over HTTP an empty id does not reach this check, because the route does not match it; a direct
  // call still has to report it.
  EXPECT_TRUE(http::component_id_problem(""));
}

TEST(HttpRoutes, ClientLeavingMidRequestUnwindsTheHandler) {
  Served s(ServerMode::Development);
  {
    RawClient client(s.server.port());
    client.send(request_text("GET", "/rsc/render/Slow"));
    // Waits up to 5 s (500 steps of 10 ms) for the render to start. Closing earlier could end the
    // request before the handler runs and leave nothing to unwind.
    for (int i = 0; i < 500 && s.log->active == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(s.log->active, 1);
    client.close();
  }
  for (int i = 0; i < 500 && s.log->active != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.log->active, 0);
  EXPECT_EQ(s.log->finished, 1);
  // The renderer's lock was released with the handler.
  EXPECT_EQ(get(s.server.port(), "/api/rsc/status").status, 200);

  // A client that leaves halfway through a body.
  {
    RawClient client(s.server.port());
    // Announces 100 bytes and sends 6, so the server is still waiting for the body when the client
    // goes.
    client.send("POST /api/rsc/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 100\r\n\r\n{\"comp");
    client.close();
  }
  EXPECT_EQ(get(s.server.port(), "/rsc/render/Table").status, 200);
}

TEST(HttpRoutes, ConnectionTimeLimits) {
  Config config = config_for(ServerMode::Development);
  config.server.timeout_seconds = 1;
  // The last argument makes Served use this config; without it the one-second limit would be
  // dropped.
  Served s(ServerMode::Development, config, true);
  const auto port = s.server.port();
  const auto generous = std::chrono::seconds(20);

  // Nothing sent, half a head, a body that stops, an idle keep-alive.
  const std::string keep_alive = "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string stalls[] = {"", "GET /api/test HTTP/1.1\r\nHo",
                                "POST /api/rsc/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
                                keep_alive};
  for (const std::string& sent : stalls) {
    SCOPED_TRACE(sent);
    RawClient client(port);
    if (!sent.empty()) client.send(sent);
    // The wait is far longer than the limit, so a value here means that the server closed the
    // connection.
    auto received = client.read_until_closed(generous);
    ASSERT_TRUE(received.has_value());
    // Tells the keep-alive row by its address, which works because the loop variable is a
    // reference into the array. That row gets its answer first and is closed for idling
    // afterwards; the others stall before a request is complete.
    if (&sent == &stalls[3]) {
      EXPECT_TRUE(received->starts_with("HTTP/1.1 200 OK")) << *received;
    }
  }

  // A slow answer is not cut by the limit.
  Reply late = get(port, "/rsc/render/Late");
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "rendered:Late");
}

TEST(HttpRoutes, BodiesOverTheLimitAreRefusedBeforeReading) {
  Served s(ServerMode::Development);
  RawClient client(s.server.port());
  // The length is one byte over 100 MiB (104857600), and no body follows, so the refusal has to
  // come from the header alone.
  client.send("POST /api/rsc/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: 104857601\r\n\r\n");
  auto received = client.read_until_closed(std::chrono::seconds(10));
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << *received;
  // The refusal still passes through the CORS layer.
  EXPECT_NE(received->find("Access-Control-Allow-Methods"), std::string::npos);
}

// Pieces handed out one by one; "hold" waits until cancelled.
class PiecesBody final : public http::BodyStream {
 public:
  // The shared counter tells the test how many streams exist, since the server owns them and the
  // test holds no pointer to one.
  PiecesBody(std::vector<std::string> pieces, std::shared_ptr<std::atomic<int>> live)
      : pieces_(std::move(pieces)), live_(std::move(live)) {
    ++*live_;
  }
  ~PiecesBody() override { --*live_; }
  asio::awaitable<std::optional<std::string>> next() override {
    // An empty optional ends the body; an empty string is a piece like any other.
    if (index_ == pieces_.size()) co_return std::nullopt;
    std::string piece = pieces_[index_++];
    if (piece == "hold") {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return piece;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t index_ = 0;
  std::shared_ptr<std::atomic<int>> live_;
};

TEST(HttpRoutes, StreamedBodiesChunkedOrUnframedForHttp10) {
  auto live = std::make_shared<std::atomic<int>>(0);
  auto app = std::make_shared<HttpApp>();
  auto streamed = [live](std::vector<std::string> pieces) {
    // The handler keeps its own copy of the pieces and builds a new stream for each request, so
    // the two requests to /s both start from the first piece.
    return [live, pieces](http::Request&) -> asio::awaitable<http::Response> {
      http::Response response{boost::beast::http::status::ok, 11};
      response.set(boost::beast::http::field::content_type, "text/x-component");
      response.stream = std::make_shared<PiecesBody>(pieces, live);
      co_return response;
    };
  };
  // The empty piece matters: written as a chunk it would have length 0, which marks the end of a
  // chunked body, and "bb" and "ccc" would be lost.
  app->router.add("/s", http::MethodFilter::Get, streamed({"a", "", "bb", "ccc"}));
  app->router.add("/held", http::MethodFilter::Get, streamed({"first", "hold"}));
  TestServer server(app);

  RawClient v11(server.port());
  v11.send(request_text("GET", "/s"));
  auto chunked = v11.read_until_closed(std::chrono::seconds(10));
  ASSERT_TRUE(chunked);
  EXPECT_NE(chunked->find("Transfer-Encoding: chunked\r\n"), std::string::npos) << *chunked;
  // The three non-empty pieces become one chunk each, with a single closing zero chunk.
  EXPECT_TRUE(chunked->ends_with("\r\n\r\n1\r\na\r\n2\r\nbb\r\n3\r\nccc\r\n0\r\n\r\n")) << *chunked;

  RawClient v10(server.port());
  // Asks to keep the connection, but HTTP/1.0 has no chunks and the length is unknown, so closing
  // is the only way to mark the body's end.
  v10.send("GET /s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto unframed = v10.read_until_closed(std::chrono::seconds(10));
  ASSERT_TRUE(unframed);
  EXPECT_TRUE(unframed->starts_with("HTTP/1.0 200 OK\r\n")) << *unframed;
  EXPECT_EQ(unframed->find("Content-Length"), std::string::npos);
  EXPECT_EQ(unframed->find("chunked"), std::string::npos);
  EXPECT_TRUE(unframed->ends_with("\r\n\r\nabbccc")) << *unframed;

  // A client that leaves while the body waits drops the stream.
  {
    RawClient leaving(server.port());
    leaving.send(request_text("GET", "/held"));
    // A count of 1 shows that the stream exists. Its "hold" piece waits for 60 s, so the drop to 0
    // within the 5 s polled below must come from the client leaving.
    for (int i = 0; i < 500 && *live == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(*live, 1);
    leaving.close();
  }
  for (int i = 0; i < 500 && *live != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*live, 0);
}

TEST(RenderProps, Normalisation) {
  EXPECT_EQ(http::normalise_render_props(std::nullopt), std::nullopt);
  EXPECT_EQ(http::normalise_render_props(" {\"b\": [1, 2.5, \"x\"]} "), "{\"b\":[1,2.5,\"x\"]}");
  // The first of two props parameters wins. This function only decodes, so "{}" comes back as
  // text; it is the normalising step that turns an empty object into no props.
  EXPECT_EQ(http::props_query_parameter("a=1&props=%7B%7D&props=x"), "{}");
  EXPECT_EQ(http::props_query_parameter("props=%zz"), std::nullopt);
}

}  // namespace
}  // namespace kelp
