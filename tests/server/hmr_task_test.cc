/*
 * Tests the background task that re-registers a component after a file change, from its name and
 * port helpers to its log lines. A stub endpoint on a thread of its own plays the transform
 * service, and run_task points the task at it through VITE_PORT. The task's outcome is read from
 * captured standard output and from the number of cache clears in a shared Registry. The
 * environment variable and standard output belong to the whole process, so these cases cannot
 * overlap within one process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "http_test_support.h"
#include "registry_backend.h"
#include "server/hmr_task.h"
#include "util/log.h"

namespace kelp {
namespace {

using namespace testing_http;

TEST(HmrTask, ComponentNameAndPort) {
  struct Name {
    const char* path;
    std::optional<std::string> name;
  };
  // Just the last extension is cut, so "archive.tar.gz" gives "archive.tar", and a leading dot
  // does not start an extension. Backslashes separate directories too, and a trailing slash or
  // "/." is ignored. A path with no file name, such as "src/.." or "/", gives no name.
  const Name names[] = {
      {"src/components/Counter.tsx", "Counter"},
      {"C:\\app\\src\\Button.jsx", "Button"},
      {"dist/archive.tar.gz", "archive.tar"},
      {"config/.env", ".env"},
      {"src/Makefile", "Makefile"},
      {"src/Card.tsx/", "Card"},
      {"src/Card.tsx/.", "Card"},
      {"src/..", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Name& n : names) EXPECT_EQ(hmr_component_name(n.path), n.name) << n.path;

  struct Port {
    const char* value;
    std::uint16_t port;
  };
  // A plus sign and leading zeros are accepted. Text that is not a number in the 16-bit range
  // falls back to 5173: 70000 is above 65535, and " 3001" fails because spaces are not skipped. An
  // unset variable, passed as null, gets the same fallback.
  const Port ports[] = {{"3001", 3001}, {"+3001", 3001}, {"003001", 3001}, {"65535", 65535}, {"70000", 5173},
                        {"abc", 5173},  {"", 5173},      {"-1", 5173},     {"+", 5173},       {" 3001", 5173}};
  for (const Port& p : ports) EXPECT_EQ(hmr_transform_port(p.value), p.port) << p.value;
  EXPECT_EQ(hmr_transform_port(nullptr), 5173);
}

// The hot-transform endpoint: answers every request one fixed way.
class StubEndpoint {
 public:
  // Huge: 17 MiB of JSON; Wordy: a 500 with a 5,000-byte body.
  enum class Mode { NotFound, Empty, Json, Silent, Huge, Wordy };
  // Port 0 lets the system choose a free port. The acceptor is already listening when the
  // constructor returns, so a client can connect at once. The coroutine is spawned before the
  // thread starts, because run() would return immediately with no work.
  explicit StubEndpoint(Mode mode) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, serve(mode), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The accept loop never ends by itself, so the context must be stopped before the join, or the
  // join would wait forever.
  ~StubEndpoint() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy made under the lock, since the serving thread writes this string.
  std::string seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  asio::awaitable<void> serve(Mode mode) {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      boost::beast::flat_buffer buffer;
      bhttp::request<bhttp::string_body> request;
      co_await bhttp::async_read(socket, buffer, request, asio::use_awaitable);
      {
        // The inner block releases the lock before the next suspension point, so it is not held
        // while the answer is sent.
        std::lock_guard lock(mutex_);
        seen_ = std::string(request.method_string()) + " " + std::string(request.target()) + " " +
                std::string(request[bhttp::field::content_type]) + " " + request.body();
      }
      if (mode == Mode::Silent) {
        // Keeping the socket keeps the connection open, so the client runs into its own time
        // limit. Letting it go out of scope would close the connection and produce a different
        // error.
        held_.push_back(std::move(socket));
        continue;
      }
      const auto status = mode == Mode::NotFound ? bhttp::status::not_found
                          : mode == Mode::Wordy  ? bhttp::status::internal_server_error
                                                 : bhttp::status::ok;
      bhttp::response<bhttp::string_body> answer{status, 11};
      // The huge body is 17 times 1,048,576 letters plus two quotes, 17,825,794 bytes, just over
      // the 16,777,216 named in the expected message.
      answer.body() = mode == Mode::NotFound ? "Not Found"
                      : mode == Mode::Json   ? R"({ "ok" : true })"
                      : mode == Mode::Huge   ? "\"" + std::string(17 << 20, 'x') + "\""
                      : mode == Mode::Wordy  ? std::string(5000, 'e')
                                             : "";
      answer.prepare_payload();
      // A client may hang up before it has read the whole huge body. Taking the error as a value
      // keeps that from throwing and ending the accept loop.
      co_await bhttp::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
    }
  }

  // Declared first and so destroyed last: the acceptor and the held sockets need their context
  // while they are being destroyed.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::string seen_;
  std::vector<tcp::socket> held_;
};

// Runs the task to its end with the given transform port and returns what
// it logged.
std::string run_task(const std::string& port, HmrTiming timing, std::shared_ptr<Registry> registry) {
  ::setenv("VITE_PORT", port.c_str(), 1);
  // The backend shares the registry with the caller, who can read the cache clears after this
  // state is gone.
  ServerState state = make_server_state(std::make_unique<RegistryBackend>(registry), Config{});
  asio::io_context io;
  testing::internal::CaptureStdout();
  asio::co_spawn(io, hmr_reregister_task("src/components/Counter.tsx", state, timing), asio::detached);
  // The task runs on this thread, and the call returns when it has finished or after 20 seconds,
  // so the log is complete unless the limit was hit.
  io.run_for(std::chrono::seconds(20));
  ::unsetenv("VITE_PORT");
  return testing::internal::GetCapturedStdout();
}

TEST(HmrTask, OutcomesOfTheTransformRequest) {
  log::install({*log::Filter::parse("kelp=info"), {false, false}});
  const std::string failed = "kelp::server: Failed to immediately re-register component for "
                             "src/components/Counter.tsx: ";
  // The second value is the limit on the request, seen again as "no answer within 500 ms" in the
  // silent case.
  const HmrTiming quick{std::chrono::milliseconds(0), std::chrono::milliseconds(500)};
  const auto url = [](const std::string& port) { return "http://localhost:" + port + "/api/vite/hmr-transform"; };
  struct Case {
    StubEndpoint::Mode mode;
    std::vector<std::string> lines;  // "URL" stands for the endpoint's URL
  };
  // The Json row expects the reply without its spaces, so the task logs the parsed value and not
  // the raw text. In the Wordy row, 5,000 bytes are cut to 1,024 and followed by the full length.
  // The Empty row stops after the URL, leaving the decoder's own words unchecked.
  const Case cases[] = {
      {StubEndpoint::Mode::NotFound, {failed + "Vite transformation failed: Not Found\n"}},
      {StubEndpoint::Mode::Empty, {failed + "error decoding response body from URL: "}},
      {StubEndpoint::Mode::Json,
       {"kelp::server: Vite transformation completed: {\"ok\":true}\n",
        "kelp::server: Component 'Counter' transformation triggered successfully\n"}},
      {StubEndpoint::Mode::Silent, {failed + "error sending request for url (URL): no answer within 500 ms\n"}},
      {StubEndpoint::Mode::Huge, {failed + "error decoding response body from URL: longer than 16777216 bytes\n"}},
      {StubEndpoint::Mode::Wordy,
       {failed + "Vite transformation failed: " + std::string(1024, 'e') + "... (5000 bytes)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    StubEndpoint stub(c.mode);
    auto registry = std::make_shared<Registry>();
    const std::string port = std::to_string(stub.port());
    const std::string out = run_task(port, quick, registry);
    std::size_t at = 0;
    for (const std::string& line :
         {std::string("kelp::server: Immediately re-registering component for file: src/components/Counter.tsx\n"),
          std::string("kelp::server: Re-registering component 'Counter' from file: src/components/Counter.tsx\n"),
          std::string("kelp::server: Triggering Vite transformation for: src/components/Counter.tsx\n")}) {
      // Each search starts at the previous match, so the three lines must appear in this order.
      at = out.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << out;
    }
    for (std::string line : c.lines) {
      // The stub's port is known just at run time, so the marker is replaced here, in a copy of
      // the expected line.
      if (auto at_url = line.find("URL"); at_url != std::string::npos) line.replace(at_url, 3, url(port));
      EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    // One clear is expected in each row, whether the transform succeeded or failed.
    EXPECT_EQ(registry->cache_clears, 1);
    EXPECT_EQ(stub.seen(),
              "POST /api/vite/hmr-transform application/json {\"filePath\":\"src/components/Counter.tsx\"}");
  }

  // Nothing listening: one error line, the cache emptied all the same.
  auto registry = std::make_shared<Registry>();
  asio::io_context io;
  // Binding and then closing yields a port that was free a moment ago, so connecting to it should
  // be refused.
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(closed.local_endpoint().port());
  closed.close();
  const std::string out = run_task(port, quick, registry);
  EXPECT_NE(out.find(failed + "error sending request for url (" + url(port) + "): Connection refused\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(registry->cache_clears, 1);
}

TEST(HmrTask, RouteAnswersBeforeTheTaskStarts) {
  log::install({*log::Filter::parse("kelp=info"), {false, false}});
  auto registry = std::make_shared<Registry>();
  TestServer server(config_for_mode(ServerMode::Development), std::make_unique<RegistryBackend>(registry));
  ::setenv("VITE_PORT", "1", 1);  // nothing listens there
  // Capturing starts before the request, so the line logged by the route itself is not missed.
  testing::internal::CaptureStdout();
  Reply r = send_request(server.port(), request_text("POST", "/api/rsc/hmr-register", {"Content-Type: application/json"},
                                                     R"({"file_path":"src/components/Counter.tsx"})"));
  // The task waits 500 ms before its first line.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Immediately re-registering"), std::string::npos) << out;
  // Polls for up to 5 seconds (100 times 50 ms). Captured output can be read just by ending the
  // capture, so each round starts a new one and appends what it got.
  for (int i = 0; i < 100 && out.find("Failed to immediately") == std::string::npos; ++i) {
    testing::internal::CaptureStdout();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out += testing::internal::GetCapturedStdout();
  }
  ::unsetenv("VITE_PORT");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true,"file_path":"src/components/Counter.tsx"})");
  const auto triggered = out.find("HMR component re-registration triggered for: src/components/Counter.tsx");
  const auto task = out.find("Immediately re-registering component for file: src/components/Counter.tsx");
  EXPECT_NE(triggered, std::string::npos) << out;
  EXPECT_NE(task, std::string::npos) << out;
  // The route's own line must come before the first line of the task, which shows that the work
  // was started by the request and ran after it.
  EXPECT_LT(triggered, task);
  // Here the server runs the task, not this thread as in run_task, so the count is read under the
  // registry's mutex.
  std::lock_guard lock(registry->mutex);
  EXPECT_EQ(registry->cache_clears, 1);
}

}  // namespace
}  // namespace kelp
