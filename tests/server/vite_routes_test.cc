// The development server in front of a real Vite dev server: the Vite routes
// inside the server's layers, and construction without Vite.
#include <gtest/gtest.h>

#include "http_test_support.h"
#include "util/log.h"
#include "vite_proxy/proxy_harness.h"

namespace kelp {
namespace {

using namespace testing_http;
using vite_proxy::testing::shared_vite;
using vite_proxy::testing::update_after_edit;
using vite_proxy::testing::WsClient;

// Starts from the development-mode configuration of the server tests and points it at the given
// Vite port, live or closed.
Config dev_config(std::uint16_t vite_port) {
  Config config = config_for_mode(ServerMode::Development);
  config.vite.host = "127.0.0.1";
  config.vite.port = vite_port;
  return config;
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Repeats the relay checks through the complete server, where the answers also pass its own
// layers. The table covers content and status; the later requests cover CORS, caching, a large
// body and reuse of the connection.
TEST(ViteRoutes, PlainRequestsReachViteInsideTheLayers) {
  auto& vite = shared_vite();
  TestServer server(dev_config(vite.port()), std::make_unique<EmptyRenderer>());
  const std::uint16_t port = server.port();

  struct Case {
    const char* method;
    const char* target;
    std::vector<std::string> headers;
    const char* body;
    int status;
    const char* content_type;               // a part of it
    std::vector<std::string> body_parts;    // each must be in the body
  };
  // Rows that differ in a single header or method show what is passed on: the stylesheet is CSS
  // because its Accept header arrives, and the echo row repeats the method, query and body as Vite
  // received them.
  const Case cases[] = {
      {"GET", "/vite-server/index.html", {}, "", 200, "text/html", {"/vite-server/@vite/client"}},
      // Vite's own printed URL: without an Upgrade header it is a page.
      {"GET", "/vite-server/", {}, "", 200, "text/html", {"/vite-server/@vite/client"}},
      {"GET", "/vite-server/src/main.js", {}, "", 200, "javascript", {"createHotContext"}},
      {"GET", "/vite-server/src/style.css", {"Accept: text/css,*/*;q=0.1"}, "", 200, "text/css", {"rebeccapurple"}},
      {"POST",
       "/vite-server/__echo/api?raw&b=2",
       {"Content-Type: application/json"},
       R"({"k":"v"})",
       200,
       "application/json",
       {R"("method":"POST","url":"/vite-server/__echo/api?raw&b=2")", R"("body":"{\"k\":\"v\"}")"}},
      {"GET", "/vite-server/__echo/a%0D%0AX-Injected:%201", {}, "", 200, "application/json",
       {R"("url":"/vite-server/__echo/a%0D%0AX-Injected:%201")"}},
      {"GET", "/vite-server/no/such/file.js", {}, "", 404, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Reply r = send_request(port, request_text(c.method, c.target, c.headers, c.body));
    EXPECT_EQ(r.status, c.status);
    // A missing header reads as "", and an empty expected part is found in any text. The 404 row
    // therefore makes no demand on the type.
    EXPECT_NE(r.header("Content-Type").value_or("").find(c.content_type), std::string::npos);
    for (const auto& part : c.body_parts) EXPECT_NE(r.body.find(part), std::string::npos) << r.body;
    // The search is case-sensitive. The echoed URL contains "X-Injected", while a header that had
    // really reached Vite would be listed in lower case, so this matches just the latter.
    EXPECT_EQ(r.body.find("x-injected"), std::string::npos);
    // The CORS layer covers the proxied answers.
    EXPECT_NE(r.header("Vary").value_or("").find("Origin"), std::string::npos);
  }

  // A loopback page may read the answer; a foreign one may not.
  Reply allowed = get(port, "/vite-server/index.html", {"Origin: http://localhost:5173"});
  // The answer repeats the caller's origin with its port, 5173 here, instead of a wildcard.
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  Reply foreign = get(port, "/vite-server/index.html", {"Origin: https://evil.example"});
  // The foreign page's request is still relayed with 200. Leaving out the allow header is what
  // makes the browser withhold the answer from the page.
  EXPECT_EQ(foreign.status, 200);
  EXPECT_FALSE(foreign.has("Access-Control-Allow-Origin"));

  Reply module = get(port, "/vite-server/src/main.js");
  // Stops the test when there is no ETag, because the next request dereferences the optional.
  ASSERT_TRUE(module.header("ETag"));
  Reply unchanged = get(port, "/vite-server/src/main.js", {"If-None-Match: " + *module.header("ETag")});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());

  Reply big = get(port, "/vite-server/big.bin");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 3u * 1024 * 1024);

  // The connection serves the next request after a proxied answer.
  RawClient client(port);
  // Both requests go out in one write and the first does not ask to close. The server must keep
  // the second one's bytes while it relays the first answer.
  client.send("GET /vite-server/src/main.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
              request_text("GET", "/api/rsc/health"));
  auto both = client.read_until_closed(std::chrono::seconds(10));
  ASSERT_TRUE(both);
  // One status line per request; the health text below shows that the second answer came from the
  // server itself and not from Vite.
  EXPECT_EQ(count_of(*both, "HTTP/1.1 200 OK\r\n"), 2u) << *both;
  EXPECT_NE(both->find("\"status\":\"healthy\""), std::string::npos);
}

TEST(ViteRoutes, HmrSocketThroughTheServer) {
  auto& vite = shared_vite();
  Config config = dev_config(vite.port());
  config.server.timeout_seconds = 1;  // never cuts an upgraded socket
  TestServer server(config, std::make_unique<EmptyRenderer>());
  // Vite only sends updates for modules it has served.
  ASSERT_EQ(get(server.port(), "/vite-server/src/main.js").status, 200);

  WsClient client(server.port(), "vite-hmr", "http://localhost:3000");
  EXPECT_EQ(client.answer[boost::beast::http::field::sec_websocket_protocol], "vite-hmr");
  // The upgrade answer carries the CORS header too, although it is a 101 and not an ordinary
  // response.
  EXPECT_EQ(client.answer[boost::beast::http::field::access_control_allow_origin], "http://localhost:3000");
  auto connected = client.read();
  ASSERT_TRUE(connected);
  EXPECT_NE(connected->find("\"connected\""), std::string::npos) << *connected;
  // The ping was recorded during the read above, which is why it is looked at after that read.
  ASSERT_FALSE(client.pings.empty());
  EXPECT_EQ(client.pings.front(), "kelp-vite-proxy");

  // Waits longer than the one-second server timeout set above. An update arriving afterwards
  // proves that the limit did not end the open socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto update = update_after_edit(client, vite.root() / "src/main.js");
  ASSERT_TRUE(update);
  EXPECT_NE(update->find("\"path\":\"/src/main.js\""), std::string::npos) << *update;
  client.ws.close(boost::beast::websocket::close_code::normal);

  // Pages off the allow-list cannot open the HMR channel.
  for (const char* origin : {"https://evil.example", "null"}) {
    SCOPED_TRACE(origin);
    // Everything else in the upgrade is valid, including the subprotocol, so the refusal depends
    // on the Origin alone.
    Reply r = send_request(server.port(), request_text("GET", "/vite-server/",
                                                       {"Upgrade: websocket", "Connection: Upgrade",
                                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                                        "Sec-WebSocket-Version: 13", "Sec-WebSocket-Protocol: vite-hmr",
                                                        std::string("Origin: ") + origin}));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"Origin not allowed","status":403})");
    EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
  }
}

TEST(ViteRoutesWithoutVite, ConstructionGoesOnAndTheRoutesAnswerErrors) {
  log::install({*log::Filter::parse("kelp=info"), {false, false}});
  const std::uint16_t vite_port = vite_proxy::testing::free_port();
  ::testing::internal::CaptureStdout();
  // The optional lets the server be constructed between the start and end of the capture and still
  // be used afterwards.
  std::optional<TestServer> server;
  // The Vite check reports during construction, so its warnings are already in the captured text
  // when the capture ends.
  server.emplace(dev_config(vite_port), std::make_unique<EmptyRenderer>());
  const std::string logged = ::testing::internal::GetCapturedStdout();
  // A real port shows that the server listens although the check failed: a missing Vite is a
  // warning, not a start-up error.
  ASSERT_NE(server->port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(vite_port);
  const auto warned = logged.find(
      "WARN kelp::server: Vite development server check failed: Network error: Failed to connect to Vite server at " +
      address + ": Connection refused\n");
  ASSERT_NE(warned, std::string::npos) << logged;
  // Searches from the first warning onwards, so the hint must come after it.
  EXPECT_NE(logged.find("WARN kelp::server: Make sure to start your Vite dev server for HMR to work\n", warned),
            std::string::npos);
  // The routes are announced before the check warns. A missing line would give npos, the largest
  // value, and fail this comparison as well.
  EXPECT_LT(logged.find("Adding development routes"), warned);

  // The Origin header is sent to show that the error answer also passes the CORS layer, so the
  // page can read why its module failed to load.
  Reply r = get(server->port(), "/vite-server/src/main.ts", {"Origin: http://localhost:3000"});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"Vite development server is not running on http://" + address +
                        ". Please start your Vite dev server.\",\"status\":502}");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:3000");
  // A plain GET of the bare path is relayed; an Upgrade header makes it the
  // socket route, which refuses what is no WebSocket upgrade.
  EXPECT_EQ(get(server->port(), "/vite-server/").status, 502);
  // Carries Upgrade but neither Connection nor the WebSocket key and version. The 400 comes with
  // plain text, unlike the JSON bodies of the 403 and 502 answers.
  Reply half = get(server->port(), "/vite-server/", {"Upgrade: websocket"});
  EXPECT_EQ(half.status, 400);
  EXPECT_EQ(half.body, "Expected a WebSocket upgrade");
}

}  // namespace
}  // namespace kelp
