// Through the proxy to a real Vite dev server, and without one.
#include <fstream>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "proxy_harness.h"
#include "server/vite_proxy/dev_server_check.h"
#include "server/vite_proxy/proxy_banner.h"
#include "util/json.h"
#include "util/log.h"

namespace kelp::vite_proxy::testing {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// call_once lets further callers in the same process ask for logging without installing it again.
void install_logging() {
  static std::once_flag once;
  std::call_once(once, [] { log::install({*log::Filter::parse("kelp=debug"), {false, false}}); });
}

// A string is returned without its JSON quotes. Other kinds give their JSON text, so a value of
// the wrong kind fails the comparison and shows what it was.
std::string str(const json::Value& value) {
  return value.is_string() ? std::string(value.as_string()) : json::to_string(value);
}

// A body that is no JSON is recorded as a failure with its text, and the caller gets an empty
// object instead of reading a failed parse.
json::Object echo_of(const http::response<http::string_body>& answer) {
  auto parsed = json::parse(answer.body());
  EXPECT_TRUE(parsed) << answer.body();
  return parsed ? parsed->as_object() : json::Object{};
}

// Sends a series of fetches through one proxy, each on a connection of its own because fetch asks
// for the connection to be closed. The module answer is kept, since its ETag is needed for the
// conditional request further down.
TEST(ViteProxyWithVite, RelaysVitesAnswers) {
  auto& vite = shared_vite();
  ProxyHarness proxy(config_for_vite_port(vite.port()));

  auto html = fetch(proxy.port(), get("/vite-server/index.html"));
  EXPECT_EQ(html.result(), http::status::ok);
  EXPECT_NE(html[http::field::content_type].find("text/html"), std::string::npos);
  // The client script's URL carries the /vite-server/ base, so the browser's follow-up requests
  // come back through the proxy.
  EXPECT_NE(html.body().find("/vite-server/@vite/client"), std::string::npos) << html.body();
  EXPECT_EQ(html["X-Layer"], "outer");

  auto module = fetch(proxy.port(), get("/vite-server/src/main.js"));
  EXPECT_EQ(module.result(), http::status::ok);
  EXPECT_NE(module[http::field::content_type].find("javascript"), std::string::npos);
  // The source file uses import.meta.hot, and Vite adds the createHotContext call when it serves
  // such a module. Finding both shows that the transformed module arrived, not the file from disk.
  EXPECT_NE(module.body().find("import.meta.hot"), std::string::npos);
  EXPECT_NE(module.body().find("createHotContext"), std::string::npos) << module.body();

  auto css_request = get("/vite-server/src/style.css");
  // Vite decides by the Accept header whether this URL is a stylesheet or a script, so the proxy
  // must pass the header on. The missing "import" in the body confirms plain CSS.
  css_request.set(http::field::accept, "text/css,*/*;q=0.1");
  auto css = fetch(proxy.port(), css_request);
  EXPECT_EQ(css.result(), http::status::ok);
  EXPECT_NE(css[http::field::content_type].find("text/css"), std::string::npos);
  EXPECT_NE(css.body().find("rebeccapurple"), std::string::npos);
  EXPECT_EQ(css.body().find("import"), std::string::npos) << css.body();

  // Without the Accept header Vite answers the same URL with a module.
  auto css_module = fetch(proxy.port(), get("/vite-server/src/style.css"));
  EXPECT_NE(css_module[http::field::content_type].find("javascript"), std::string::npos);

  // The value is a view into `module`, which must therefore outlive its use in the conditional
  // request.
  const auto etag = module[http::field::etag];
  ASSERT_FALSE(etag.empty());
  auto conditional = get("/vite-server/src/main.js");
  conditional.set(http::field::if_none_match, etag);
  auto not_modified = fetch(proxy.port(), conditional);
  // The 304 depends on two relays: Vite's ETag had to reach the client, and If-None-Match had to
  // reach Vite.
  EXPECT_EQ(not_modified.result(), http::status::not_modified);
  EXPECT_TRUE(not_modified.body().empty());

  auto missing = fetch(proxy.port(), get("/vite-server/no/such/file.js"));
  EXPECT_EQ(missing.result(), http::status::not_found);

  auto big = fetch(proxy.port(), get("/vite-server/big.bin"));
  EXPECT_EQ(big.result(), http::status::ok);
  // Must stop the test on a wrong size, because the loop below indexes the body up to 3145728
  // bytes.
  ASSERT_EQ(big.body().size(), 3u * 1024 * 1024);
  bool same = true;
  // Recomputes the formula with which the fixture file was written. Stopping at the first
  // difference gives one failure instead of up to three million.
  for (int i = 0; i < 3 * 1024 * 1024 && same; ++i) {
    same = big.body()[i] == static_cast<char>((i * 7 + i / 251) & 0xFF);
  }
  EXPECT_TRUE(same);
}

// The fixture's __echo route answers with the method, URL, headers and body it received as JSON,
// so the test can see the request as Vite saw it.
TEST(ViteProxyWithVite, SendsTheBrowsersRequestUpstream) {
  auto& vite = shared_vite();
  ProxyHarness proxy(config_for_vite_port(vite.port()));

  // "raw" has no value and b comes before a, so a proxy that parsed and rebuilt the query, adding
  // "=" or sorting the keys, would fail the URL comparison.
  http::request<http::string_body> post{http::verb::post, "/vite-server/__echo/api?raw&b=2&a=1", 11};
  post.set(http::field::host, "127.0.0.1");
  post.set(http::field::content_type, "application/json");
  post.set(http::field::cookie, "sid=1");
  // Connection names X-Hop as a header for this hop alone, so Vite must not receive it.
  post.set(http::field::connection, "X-Hop");
  post.set("X-Hop", "dropped");
  post.body() = R"({"k":"v"})";
  auto echo = echo_of(fetch(proxy.port(), post));
  EXPECT_EQ(str(echo["method"]), "POST");
  EXPECT_EQ(str(echo["url"]), "/vite-server/__echo/api?raw&b=2&a=1");
  EXPECT_EQ(str(echo["body"]), R"({"k":"v"})");
  auto& headers = echo["headers"].as_object();
  // The echo holds the header names in lower case, as Node reports them, so the lookups are lower
  // case too.
  EXPECT_EQ(str(headers["cookie"]), "sid=1");
  // The client sent the host without a port; Vite must see its own address and port there.
  EXPECT_EQ(str(headers["host"]), "127.0.0.1:" + std::to_string(vite.port()));
  EXPECT_FALSE(headers.contains("x-hop"));

  // A decoded CR LF in the path stays inside the request line.
  auto injected = echo_of(fetch(proxy.port(), get("/vite-server/__echo/a%0D%0AX-Injected:%201")));
  // The harness decodes the path, so the proxy receives a real CR LF and a space and has to escape
  // them again. The echoed URL equals the one sent only if both steps happen.
  EXPECT_EQ(str(injected["url"]), "/vite-server/__echo/a%0D%0AX-Injected:%201");
  EXPECT_FALSE(injected["headers"].as_object().contains("x-injected"));

  auto head_request = get("/vite-server/big.bin");
  // fetch skips the body for HEAD, so what is checked is the announced length of the whole file,
  // 3145728.
  head_request.method(http::verb::head);
  auto head = fetch(proxy.port(), head_request);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head[http::field::content_length], std::to_string(3 * 1024 * 1024));
}

TEST(ViteProxyWithVite, RelaysHmrMessages) {
  auto& vite = shared_vite();
  ProxyHarness proxy(config_for_vite_port(vite.port()));
  // Vite only sends updates for modules it has served.
  ASSERT_EQ(fetch(proxy.port(), get("/vite-server/src/main.js")).result(), http::status::ok);

  // Two protocols are offered and the answer must select one of them; "vite-hmr" stands second to
  // show that the whole list is searched.
  WsClient client(proxy.port(), "other, vite-hmr", "http://localhost:3000");
  EXPECT_EQ(client.answer[http::field::sec_websocket_protocol], "vite-hmr");
  // Pings are handed to the client's callback while a read is running, so this read has to come
  // before the look at client.pings.
  auto connected = client.read();
  ASSERT_TRUE(connected);
  EXPECT_NE(connected->find("\"connected\""), std::string::npos) << *connected;
  // The greeting came before Vite's first message.
  ASSERT_FALSE(client.pings.empty());
  EXPECT_EQ(client.pings.front(), "kelp-vite-proxy");

  // Changes the temporary copy of the app, not the fixture. The change stays for later tests that
  // share this Vite process, so it is no more than an appended comment.
  auto update = update_after_edit(client, vite.root() / "src/main.js");
  ASSERT_TRUE(update);
  // Vite names the module without the base.
  EXPECT_NE(update->find("\"path\":\"/src/main.js\""), std::string::npos) << *update;
  client.ws.close(websocket::close_code::normal);
}

// Covers the three ways in which a missing Vite shows: log lines from the start-up check, a JSON
// answer to a plain request, and a message on the WebSocket.
TEST(ViteProxyWithoutVite, ChecksWarnAndAnswersWithErrors) {
  install_logging();
  // free_port has closed its listener on return, so a connect to this port is refused at once
  // instead of timing out.
  const auto port = free_port();
  const Config config = config_for_vite_port(port);
  asio::io_context io;
  ::testing::internal::CaptureStdout();
  auto done = asio::co_spawn(io, check_vite_server_at_start(&config), asio::use_future);
  // Runs the check to its end on this thread, between the start and the end of the capture. get()
  // afterwards rethrows an exception that left the coroutine.
  io.run();
  done.get();
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("Vite development server check failed: Network error: Failed to connect to Vite "
                        "server at 127.0.0.1:" + std::to_string(port) + ": Connection refused"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Make sure to start your Vite dev server for HMR to work"), std::string::npos);

  // Building the harness does not need Vite: the missing server shows per request, as a 502 that
  // names the configured address.
  ProxyHarness proxy(config);
  auto answer = fetch(proxy.port(), get("/vite-server/src/main.ts"));
  EXPECT_EQ(answer.result(), http::status::bad_gateway);
  EXPECT_EQ(answer[http::field::content_type], "application/json");
  EXPECT_EQ(answer.body(), "{\"error\":\"Vite development server is not running on http://127.0.0.1:" +
                               std::to_string(port) + ". Please start your Vite dev server.\",\"status\":502}");

  // Empty strings make the client leave out both headers. The handshake must succeed without an
  // Origin, and as no subprotocol was offered, none may be in the answer.
  WsClient client(proxy.port(), "", "");
  EXPECT_EQ(client.answer.count(http::field::sec_websocket_protocol), 0u);
  // The upgrade is accepted although Vite is down, so the page learns the reason from a data
  // message instead of a failed handshake.
  auto notice = client.read();
  ASSERT_TRUE(notice);
  auto parsed = json::parse(*notice);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(str(parsed->as_object()["type"]), "error");
  // rfind with position 0 tests for a prefix. The text after it comes from the failed connect and
  // is left unchecked.
  EXPECT_EQ(std::string(parsed->as_object()["message"].as_string()).rfind("Failed to connect to Vite dev server: ", 0),
            0u);
  // Nothing follows the notice. The code `none` means that the connection ended without a close
  // code being received.
  EXPECT_FALSE(client.read());
  EXPECT_EQ(client.ws.reason().code, websocket::close_code::none);
}

TEST(ViteProxyWithoutVite, CheckOutcomes) {
  // Accepts and never answers; a second one answers 404, a third 204.
  asio::io_context io;
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // One row per kind of peer: silence must run into the time limit, an error status must be named
  // in the message, and 204 shows that success does not require a 200.
  struct Case {
    std::optional<http::status> status;  // nullopt: never answer
    std::string want_error;              // "" = success
  };
  const Case cases[] = {
      {std::nullopt, "no answer within 300 ms"},
      {http::status::not_found, "Network error: Vite server returned status: 404 Not Found"},
      {http::status::no_content, ""},
  };
  for (const auto& c : cases) {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const Config config = config_for_vite_port(acceptor.local_endpoint().port());
    // Plays the server with blocking calls while the check runs on the test's thread. It captures
    // this iteration's variables by reference, so it must be joined before the iteration ends.
    std::thread peer([&] {
      tcp::socket socket = acceptor.accept();
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request);
      EXPECT_EQ(request.target(), "/vite-server/");
      if (c.status) {
        http::response<http::string_body> answer{*c.status, 11};
        answer.prepare_payload();
        http::write(socket, answer);
      } else {
        beast::error_code ec;
        socket.read_some(asio::buffer(buffer.prepare(1)), ec);  // until the check gives up
      }
    });
    asio::io_context run;
    // The 300 ms limit given here is the figure expected in the first row's message. It also ends
    // the silent peer's read, because the check then drops its connection.
    auto result = asio::co_spawn(run, check_vite_server(&config, std::chrono::milliseconds(300)), asio::use_future);
    run.run();
    auto outcome = result.get();
    // Joined before the assertions: ASSERT_FALSE returns from the test on failure, and destroying
    // a thread that is still joinable terminates the process.
    peer.join();
    if (c.want_error.empty()) {
      EXPECT_TRUE(outcome);
    } else {
      // The error can be read only from a failed outcome, so an unexpected success has to stop the
      // test here.
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().display().find(c.want_error), std::string::npos) << outcome.error().display();
    }
  }
}

// Vite is not needed for either request: both are refused before an upstream connection matters,
// so the port may be a closed one.
TEST(ViteProxyWithoutVite, RefusesForeignOriginsAndBadUpgrades) {
  ProxyHarness proxy(config_for_vite_port(free_port()));
  http::request<http::string_body> upgrade = get("/vite-server/");
  upgrade.set(http::field::upgrade, "websocket");
  upgrade.set(http::field::connection, "Upgrade");
  upgrade.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  upgrade.set(http::field::sec_websocket_version, "13");
  upgrade.set(http::field::origin, "http://evil.example");
  auto refused = fetch(proxy.port(), upgrade);
  EXPECT_EQ(refused.result(), http::status::forbidden);
  EXPECT_EQ(refused.body(), R"({"error":"Origin not allowed","status":403})");

  // The harness sends the bare base path to the WebSocket handler whatever the headers, so a plain
  // GET gets a 400 there.
  auto plain = fetch(proxy.port(), get("/vite-server/"));
  EXPECT_EQ(plain.result(), http::status::bad_request);
}

// A stand-in dev server that records how its WebSocket ended.
TEST(ViteProxyWithoutVite, ClosesUpstreamWhenTheTabVanishes) {
  asio::io_context io;
  tcp::acceptor upstream(io, {asio::ip::make_address("127.0.0.1"), 0});
  ProxyHarness proxy(config_for_vite_port(upstream.local_endpoint().port()), {std::chrono::milliseconds(200)});
  std::promise<std::string> seen;
  std::thread fake([&] {
    websocket::stream<tcp::socket> ws(upstream.accept());
    std::string got_protocol, got_origin;
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& answer) { answer.set(http::field::sec_websocket_protocol, "vite-hmr"); }));
    http::request<http::string_body> request;
    beast::flat_buffer buffer;
    // Reads the HTTP request by hand so that its headers can be recorded; ws.accept then completes
    // the handshake from the request already read.
    http::read(ws.next_layer(), buffer, request);
    got_protocol = std::string(request[http::field::sec_websocket_protocol]);
    got_origin = std::string(request[http::field::origin]);
    ws.accept(request);
    ws.text(true);
    ws.write(asio::buffer(std::string("{\"type\":\"connected\"}")));
    std::string events = got_protocol + "|" + got_origin + "|";
    beast::error_code ec;
    for (;;) {
      // ws.read appends to the buffer. Without the clear, a second message would be recorded with
      // the first one in front of it.
      buffer.clear();
      ws.read(buffer, ec);
      if (ec) break;
      events += beast::buffers_to_string(buffer.data()) + ";";
    }
    // `closed` is reported after a WebSocket Close arrived; another error means that the
    // connection broke. This tells an orderly end from a lost one.
    events += ec == websocket::error::closed ? "closed" : "dropped";
    seen.set_value(events);
  });

  {
    WsClient client(proxy.port(), "vite-hmr", "http://localhost:3000");
    // Waiting for the relayed message proves that both sides are connected before the client
    // writes and disappears.
    ASSERT_TRUE(client.read());
    client.ws.text(true);
    client.ws.write(asio::buffer(std::string("héllo")));
    // The tab goes away without a Close.
    beast::get_lowest_layer(client.ws).socket().shutdown(tcp::socket::shutdown_both);
    beast::get_lowest_layer(client.ws).close();
  }
  auto result = seen.get_future();
  // Waits with a limit, so a proxy that never closes upstream fails the test instead of blocking
  // it in get().
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  fake.join();
  // The upstream handshake carries the subprotocol and no Origin.
  EXPECT_EQ(result.get(), "vite-hmr||héllo;closed");
}

TEST(ViteProxyBanner, ListsTheDevServerInDevelopmentOnly) {
  Config config = config_for_vite_port(3001);
  // The second argument selects colour: false gives plain text, true wraps the address in terminal
  // escape codes as checked below. The mode is left at its default here.
  EXPECT_EQ(vite_proxy_banner_text(config, false),
            "\nVite Development Proxy Configuration:\n"
            "  \u2022 Vite server should be running on: http://127.0.0.1:3001\n"
            "  \u2022 HTTP requests to /vite-server/* will be proxied\n"
            "  \u2022 WebSocket connections for HMR are automatically proxied\n"
            "\n"
            "Make sure your Vite dev server is running with:\n"
            "  npm run dev  # or your preferred Vite command\n"
            "\n");
  EXPECT_NE(vite_proxy_banner_text(config, true).find("\x1b[36mhttp://127.0.0.1:3001\x1b[0m"), std::string::npos);
  // In production the text is empty, so a caller can print the result without asking for the mode.
  config.mode = ServerMode::Production;
  EXPECT_EQ(vite_proxy_banner_text(config, false), "");
}

}  // namespace
}  // namespace kelp::vite_proxy::testing
