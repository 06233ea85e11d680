/*
 * Drives the registration routes over real sockets against an in-memory registry, so a test can
 * check both the HTTP answer and whether the backend was reached. Served ties the two together:
 * the server owns the backend, while the test keeps a shared pointer to the registry behind it.
 * Ordinary requests go through post or send_request. SlowClient writes raw bytes instead, for
 * exchanges where the server must answer a head before the body has been sent. Registry counts are
 * compared after the replies have arrived, and a new Served starts them from zero.
 */
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "http_test_support.h"
#include "registry_backend.h"
#include "server/hmr_task.h"
#include "util/log.h"

namespace kelp {
namespace {

using namespace testing_http;

// The registry must stay declared before the server, whose initialiser hands it to the backend.
// Destruction runs the other way, so the server goes first.
struct Served {
  explicit Served(ServerMode mode = ServerMode::Development, std::string host = "127.0.0.1")
      : registry(std::make_shared<Registry>()),
        server(config_for_mode(mode), std::make_unique<RegistryBackend>(registry), std::move(host)) {}
  std::shared_ptr<Registry> registry;
  TestServer server;
};

// Passing headers replaces the JSON default instead of adding to it, so a caller that adds an
// Origin has to repeat the content type.
Reply post(std::uint16_t port, std::string_view path, std::string_view body,
           std::vector<std::string> headers = {"Content-Type: application/json"}) {
  return send_request(port, request_text("POST", path, headers, body));
}

// A blocking client whose reads give up after a few seconds.
struct SlowClient {
  explicit SlowClient(std::uint16_t port) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval limit{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // Returns one response head including its closing blank line, or an empty string on a read
  // error, which then fails the caller's comparison.
  std::string read_head() {
    boost::system::error_code ec;
    // The read may take in more than the head; n counts only the bytes up to and including the
    // blank line.
    const std::size_t n = asio::read_until(socket, buffer, "\r\n\r\n", ec);
    if (ec) return "";
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    // Drops just this head. Bytes that arrived behind it stay buffered, so a second call can find
    // the final response after a 100 Continue.
    buffer.consume(n);
    return head;
  }
  // Declared before the socket, which is constructed from it.
  asio::io_context io;
  tcp::socket socket;
  asio::streambuf buffer;
};

// Sends good and bad bodies to one server and counts at the end how many got through to the
// registry.
TEST(RequestBodies, RefusalsOverHttp) {
  Served s;
  const std::string kJson = "Content-Type: application/json";
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string text;  // the answer's body starts with it
  };
  // The statuses fall into three groups: 415 for a missing or unsuitable content type even though
  // the body is valid, 400 for text that is not JSON, and 422 for JSON of the wrong shape. Two
  // rows are accepted: a "+json" type with a charset parameter, and an array whose elements fill
  // the fields in order, so ["a", "b"] means id "a" and code "b". Those two make up the
  // registration count of 2 expected after the loop.
  const Case cases[] = {
      {{}, R"({"component_id":"a","component_code":"b"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {{"Content-Type: text/plain"}, R"({"component_id":"a","component_code":"b"})", 415, "Expected request"},
      {{"Content-Type: application/jsonx"}, R"({"component_id":"a","component_code":"b"})", 415, "Expected request"},
      {{"Content-Type: application/vnd.x+json; charset=utf-8"}, R"({"component_id":"a","component_code":"b"})", 200,
       R"({"success":true,"component_id":"a"})"},
      {{kJson}, R"(["a", "b"])", 200, R"({"success":true,"component_id":"a"})"},
      {{kJson}, "", 400, "Failed to parse the request body as JSON: "},
      {{kJson}, R"({"component_id":"a","component_id":"b","component_code":"c"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `component_id`"},
      {{kJson}, R"({"component_code":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `component_id`"},
      {{kJson}, R"({"component_id":5,"component_code":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: component_id: "},
      {{kJson}, R"(["a"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct RegisterRequest "
       "with 2 elements"},
  };
  for (const Case& c : cases) {
    // The first row has no headers at all, hence the check before headers[0] is read.
    SCOPED_TRACE(c.body + (c.headers.empty() ? "" : " " + c.headers[0]));
    std::vector<std::string> headers = c.headers;
    Reply r = send_request(s.server.port(), request_text("POST", "/api/rsc/register", headers, c.body));
    EXPECT_EQ(r.status, c.status);
    // Compares only the beginning, because some refusals continue with the parser's own detail.
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    if (c.status >= 400) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Refused bodies never reached the renderer.
  EXPECT_EQ(s.registry->registrations, 2);
}

// Runs the same ids through three routes that take a component_id in their body, expecting the
// same refusal text from each.
TEST(RequestBodies, ComponentIdsAreCheckedAsInThePath) {
  Served s;
  const std::string kPrefix = "Failed to deserialize the JSON body into the target type: component_id: ";
  struct Case {
    std::string id_json;  // the id as written in the body
    const char* problem;  // nullptr: accepted
  };
  // The last two long ids sit on either side of the limit: 1025 one-byte letters are refused and
  // 1024 are accepted.
  const Case cases[] = {
      {R"("")", "component id is empty"},
      {'"' + std::string(1025, 'a') + '"', "component id is longer than 1024 bytes"},
      {R"("a\u0001b")", "component id contains a control character"},
      {'"' + std::string(1024, 'a') + '"', nullptr},
  };
  for (const Case& c : cases) {
    // Shortens the label, as two of the ids run to more than a thousand characters.
    SCOPED_TRACE(c.id_json.substr(0, 20));
    const std::string bodies[][2] = {
        {"/api/rsc/register", R"({"component_id":)" + c.id_json + R"(,"component_code":"x"})"},
        {"/api/rsc/register-client",
         R"({"component_id":)" + c.id_json + R"(,"file_path":"./a.tsx","export_name":"default"})"},
        {"/api/rsc/stream", R"({"component_id":)" + c.id_json + "}"},
    };
    for (const auto& [path, body] : bodies) {
      SCOPED_TRACE(path);
      Reply r = post(s.server.port(), path, body);
      if (c.problem == nullptr) {
        // Only the id check is being tested, so an accepted id may get whatever other status the
        // route gives.
        EXPECT_NE(r.status, 422) << r.body;
      } else {
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(r.body, kPrefix + c.problem);
      }
    }
  }
  // Only the 1024-letter id sent to the register route counts. Client registrations do not raise
  // this counter, and the refused ids never got that far.
  EXPECT_EQ(s.registry->registrations, 1);
}

TEST(RequestBodies, OversizedBodyIsRefusedFromItsHead) {
  Served s;
  SlowClient client(s.server.port());
  // The declared length is one byte above 100 MiB (100 * 1024 * 1024 = 104857600), yet a single
  // body byte follows. An answer can therefore come only from the head. The std::string keeps the
  // literal's terminating NUL out of the bytes sent.
  asio::write(client.socket, asio::buffer(std::string("POST /api/rsc/register HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                      "Content-Type: application/json\r\n"
                                                      "Content-Length: 104857601\r\n\r\n{")));
  const std::string head = client.read_head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 413 ")) << head;
  EXPECT_EQ(s.registry->registrations, 0);
}

// Uses two connections that differ in content type: one gets the interim response and then its
// result, the other is refused outright.
TEST(RequestBodies, ContinueOnlyAfterTheHeadPasses) {
  Served s;
  const std::string body = R"({"component_id":"a","component_code":"b"})";
  {
    SlowClient client(s.server.port());
    asio::write(client.socket, asio::buffer("POST /api/rsc/register HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                                            "Content-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n"));
    // The body is held back until this head arrives, and the exact comparison also shows that the
    // interim response carries no headers.
    EXPECT_EQ(client.read_head(), "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(client.socket, asio::buffer(body));
    EXPECT_TRUE(client.read_head().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  {
    SlowClient client(s.server.port());
    asio::write(client.socket, asio::buffer("POST /api/rsc/register HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Content-Type: text/plain\r\nExpect: 100-continue\r\n"
                                            "Content-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n"));
    // Reads the first head on the connection, so an interim 100 sent before the refusal would be
    // seen here and fail the test.
    EXPECT_TRUE(client.read_head().starts_with("HTTP/1.1 415 ")) << "no 100 Continue first";
  }
}

TEST(RegistrationRoutes, RegisterTwiceFailureAndTheNextRender) {
  log::install({*log::Filter::parse("kelp=info"), {false, false}});
  Served s;
  const std::uint16_t port = s.server.port();
  // The capture ends before the first expectation, since anything printed in between, including
  // failure messages, would be swallowed.
  testing::internal::CaptureStdout();
  Reply first = post(port, "/api/rsc/register", R"({"component_id":"Hello","component_code":"v1"})");
  Reply second = post(port, "/api/rsc/register", R"({"component_id":"Hello","component_code":"v2"})");
  Reply failing = post(port, "/api/rsc/register", R"({"component_id":"Bad","component_code":"throw 1"})");
  Reply render = get(port, "/rsc/render/Hello");
  const std::string out = testing::internal::GetCapturedStdout();

  for (const Reply& r : {first, second}) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"success":true,"component_id":"Hello"})");
  }
  EXPECT_EQ(failing.status, 500);
  EXPECT_EQ(failing.body, "");
  EXPECT_FALSE(failing.has("Content-Type"));
  EXPECT_EQ(render.status, 200);
  EXPECT_EQ(render.body, "rendered:v2");
  EXPECT_NE(out.find("kelp::server: Failed to register component Bad: JavaScript execution error: Error: boom in Bad"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kelp::server: Successfully registered component: Hello"), std::string::npos);
  EXPECT_EQ(out.find("Registering component: Hello"), std::string::npos) << "a debug line";

  Reply client = post(port, "/api/rsc/register-client",
                      R"({"component_id":"Button","file_path":"src/Button.tsx","export_name":"default"})");
  EXPECT_EQ(client.status, 200);
  EXPECT_EQ(client.body, R"({"success":true,"component_id":"Button"})");
  EXPECT_TRUE(s.registry->clients.contains("Button"));
  // None of the routes counts as a render.
  Reply status = get(port, "/api/rsc/status");
  // The count of 1 is the single render of Hello; the four posts before it, one of them failed,
  // added nothing.
  EXPECT_NE(status.body.find("\"request_count\":1"), std::string::npos) << status.body;
}

TEST(RegistrationRoutes, RefusedForForeignPagesAndRemotePeers) {
  Served s;
  for (const char* path : {"/api/rsc/register", "/api/rsc/register-client", "/api/rsc/hmr-register"}) {
    for (const char* origin : {"Origin: https://evil.example", "Origin: null"}) {
      // An empty object would otherwise get 422 for its missing fields, so a 403 shows that the
      // origin is judged before the body.
      Reply r = post(s.server.port(), path, "{}", {"Content-Type: application/json", origin});
      EXPECT_EQ(r.status, 403) << path << " " << origin;
    }
  }

  // A peer on a non-loopback address of this machine, when it has one.
  std::optional<std::string> address;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr && !address; a = a->ifa_next) {
      // An interface can be listed without an address, so the null check has to come before the
      // family is read.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      auto ip = asio::ip::make_address_v4(ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
      if (!ip.is_loopback()) address = ip.to_string();
    }
    ::freeifaddrs(list);
  }
  // Skips only the remote half. The origin checks above have already run, and their failures still
  // count.
  if (!address) GTEST_SKIP() << "no non-loopback IPv4 address";
  const std::string body = R"({"component_id":"R","component_code":"x"})";
  // Host stays at loopback although the connection goes to another address, so the servers below
  // see the same head and differ in their environment setting.
  const std::string host = "Host: 127.0.0.1";
  {
    ::unsetenv("KELP_ALLOW_REMOTE_REGISTRATION");
    // Listens on all IPv4 interfaces; the default loopback host could not be reached through the
    // address found above.
    Served remote(ServerMode::Development, "0.0.0.0");
    Reply r = send_request(remote.server.port(),
                           request_text("POST", "/api/rsc/register", {host, "Content-Type: application/json"}, body),
                           false, *address);
    EXPECT_EQ(r.status, 403) << r.body;
  }
  {
    ::setenv("KELP_ALLOW_REMOTE_REGISTRATION", "true", 1);
    // The variable is set only while the server is constructed and removed before the request. The
    // 200 below therefore depends on the setting having been read during construction, and later
    // tests do not inherit it.
    Served remote(ServerMode::Development, "0.0.0.0");
    ::unsetenv("KELP_ALLOW_REMOTE_REGISTRATION");
    Reply r = send_request(remote.server.port(),
                           request_text("POST", "/api/rsc/register", {host, "Content-Type: application/json"}, body),
                           false, *address);
    EXPECT_EQ(r.status, 200) << r.body;
    // Allowing remote peers does not lift the origin check: the same request with a foreign Origin
    // is still refused.
    Reply foreign = send_request(remote.server.port(),
                                 request_text("POST", "/api/rsc/register",
                                              {host, "Origin: https://evil.example", "Content-Type: application/json"},
                                              body),
                                 false, *address);
    EXPECT_EQ(foreign.status, 403);
  }
}

}  // namespace
}  // namespace kelp
