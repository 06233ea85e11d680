#include <gtest/gtest.h>

#include <sys/resource.h>

#include <random>


#include "http_test_support.h"
#include "real_backend.h"
#include "util/json.h"

namespace kelp {
namespace {

using namespace testing_http;

// Renders any id as "rendered:" + id; "Hold" keeps the renderer for 1 s.
class HoldingRenderer final : public StandInBackend {
 public:
  explicit HoldingRenderer(std::shared_ptr<std::atomic<int>> holding) : holding_(std::move(holding)) {}
  asio::awaitable<Result<std::string, ServerError>> render(std::string id, std::optional<std::string>,
                                                          std::function<void()>) override {
    if (id == "Hold") {
      // Counted before the wait, so a test that sees 1 knows the renderer is already held.
      ++*holding_;
      // The timer suspends this coroutine without blocking its thread, so other connections on
      // that thread can go on.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return "rendered:" + id;
  }

 private:
  std::shared_ptr<std::atomic<int>> holding_;
};

// Bundles a production-mode server with the counter its renderer raises, so a test can watch from
// outside when a hold begins.
struct Served {
  explicit Served(std::uint64_t timeout_seconds = 30)
      : holding(std::make_shared<std::atomic<int>>(0)), server(config(timeout_seconds), std::make_unique<HoldingRenderer>(holding)) {}
  static Config config(std::uint64_t timeout_seconds) {
    Config config = config_for_mode(ServerMode::Production);
    config.server.timeout_seconds = timeout_seconds;
    return config;
  }
  // Must stay declared before server: members are initialised in declaration order, and the
  // server's renderer is built with this pointer.
  std::shared_ptr<std::atomic<int>> holding;
  TestServer server;
};

// Each client below holds one socket here and one in the server.
void allow_open_files(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= wanted) return;
  // An unprivileged process can raise its soft limit just up to the hard one, so the request is
  // capped there and a shortfall is reported by the last check.
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, wanted) << "raise the hard limit on open files";
}

// The trailer goes between the zero-size chunk that ends the body and the blank line that ends the
// message, so it must be empty or made of complete lines ending in CRLF.
std::string chunked_post(const std::string& trailer) {
  return "POST /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n" + trailer + "\r\n";
}

// The size counts the value alone. One field of size 10 is "X-T0: " plus ten letters and CRLF, 18
// bytes in total.
std::string trailer_fields(int count, std::size_t size) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-T" + std::to_string(i) + ": " + std::string(size, 'a') + "\r\n";
  return out;
}

TEST(Connection, HostileHeadsAndTrailersAreAnsweredAndServingGoesOn) {
  Served s;
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  // Three fields of 30,000 bytes each stay below 64 KiB (65,536) but add up to more than 90,000,
  // so that row tests the total and the row before it a single field. The small trailer gets 405,
  // which shows the message was read and then refused for its method. HTTP/1.0 does not require
  // Host, hence the 200 in the last row.
  const Case cases[] = {
      {"small trailer", chunked_post(trailer_fields(1, 10)), 405},
      {"trailer field of 64 KiB", chunked_post(trailer_fields(1, 65536)), 431},
      {"trailer section over 64 KiB", chunked_post(trailer_fields(3, 30000)), 431},
      {"two Host", "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
      {"two Origin",
       "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\nOrigin: http://evil.example\r\n\r\n",
       400},
      {"HTTP/1.1 without Host", "GET /api/test HTTP/1.1\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET /api/test HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send_request(s.server.port(), c.raw).status, c.status);
    // An ordinary request after each bad one shows that the server survived it.
    EXPECT_EQ(get(s.server.port(), "/api/test").status, 200);
  }
}

// Connects, sends `sent`, then reads until the server closes; counts the
// connections the server closed.
asio::awaitable<void> idle_client(std::uint16_t port, std::string sent, std::atomic<int>& closed) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                       asio::as_tuple(asio::use_awaitable));
  // A client that never connected is not counted, which leaves the total short and fails the test.
  if (connect_error) co_return;
  if (!sent.empty()) co_await asio::async_write(socket, asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
  std::array<char, 1024> sink{};
  for (;;) {
    // Answers are read and thrown away; end of stream or another read error ends the loop.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  ++closed;
}

TEST(Connection, ThousandsReachingTheTimeLimitTogetherLeaveTheServerServing) {
  constexpr int kClients = 2000;
  // Two sockets for each of 2,000 clients plus 256 spare makes 4,256 open files.
  allow_open_files(2 * kClients + 256);
  Served s(1);
  // Three kinds of idle client, dealt out by index: one sends nothing, one sends a full request
  // and then stays, one stops in the middle of the head. With the one-second limit above, the
  // server has to close them at about the same time.
  const std::string sent[] = {"", "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET /api/test HTTP/1.1\r\nHo"};
  asio::io_context io;
  std::atomic<int> closed{0};
  for (int i = 0; i < kClients; ++i) asio::co_spawn(io, idle_client(s.server.port(), sent[i % 3], closed), asio::detached);
  // Returns as soon as the last client has finished; the 30 seconds are just an upper bound.
  io.run_for(std::chrono::seconds(30));
  EXPECT_EQ(closed, kClients);
  EXPECT_EQ(get(s.server.port(), "/api/test").status, 200);
  EXPECT_EQ(get(s.server.port(), "/rsc/render/Table").body, "rendered:Table");
}

// Asks for Table and either leaves after `leave_after` or counts an answer
// holding `expected`.
asio::awaitable<void> render_client(std::uint16_t port, std::optional<std::chrono::milliseconds> leave_after,
                                    std::string expected, std::atomic<int>& answered) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  // Errors throw here, unlike in idle_client. The client is spawned detached, which drops the
  // exception, so a failed client simply goes uncounted.
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(request_text("GET", "/rsc/render/Table")), asio::use_awaitable);
  if (leave_after) {
    asio::steady_timer timer(executor, *leave_after);
    co_await timer.async_wait(asio::use_awaitable);
    // Closes with the request sent and no answer read, so the server may find the client gone
    // while it still waits for the renderer or is rendering.
    socket.close();
    co_return;
  }
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> reply;
  co_await bhttp::async_read(socket, buffer, reply, asio::use_awaitable);
  if (reply.result_int() == 200 && reply.body().find(expected) != std::string::npos) ++answered;
}

// Starts `clients` renders of Table; two in three leave after a random
// delay up to `max_leave_ms`. True when every client that stayed was
// answered with `expected`.
::testing::AssertionResult stayers_answered(std::uint16_t port, int clients, int max_leave_ms, unsigned seed,
                                            std::string_view expected) {
  // A fixed seed gives the same series of departure times on each run with the same library.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(0, max_leave_ms);
  asio::io_context io;
  std::atomic<int> answered{0};
  int staying = 0;
  for (int i = 0; i < clients; ++i) {
    std::optional<std::chrono::milliseconds> leave;
    // Indexes divisible by three stay, so 300 clients give 100 that stay and 200 that leave.
    if (i % 3 != 0) {
      leave = std::chrono::milliseconds(delay(random));
    } else {
      ++staying;
    }
    asio::co_spawn(io, render_client(port, leave, std::string(expected), answered), asio::detached);
  }
  io.run_for(std::chrono::seconds(60));
  // Those who leave never raise the counter, so equality means that nobody who stayed was lost.
  if (answered == staying) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << answered << " of " << staying << " staying clients answered";
}

TEST(Connection, ClientsLeavingWhileWaitingForTheRendererLoseNothing) {
  Served s;
  // The blocking request runs on its own thread, leaving this one free to start the crowd during
  // the hold.
  std::future<Reply> holder = std::async(std::launch::async, [&] { return get(s.server.port(), "/rsc/render/Hold"); });
  // Waits up to 5 seconds (500 times 10 ms) for the hold to begin. Starting the crowd earlier
  // could let its renders go ahead of the hold.
  for (int i = 0; i < 500 && *s.holding == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(*s.holding, 1);

  // Departures spread over the hold and past its end, when waiters are
  // being handed the lock.
  EXPECT_TRUE(stayers_answered(s.server.port(), 300, 1300, 27, "rendered:Table"));
  // The request that held the renderer must get its own answer, and a later render must still get
  // through.
  EXPECT_EQ(holder.get().body, "rendered:Hold");
  EXPECT_EQ(get(s.server.port(), "/rsc/render/Table").body, "rendered:Table");
}

TEST(Connection, ClientsLeavingAroundARealRenderLeaveTheRendererServing) {
  TestServer server(config_for_mode(ServerMode::Development), real_backend());
  const auto port = server.port();
  auto register_source = [port](std::string_view id, std::string_view source) {
    return send_request(port, request_text("POST", "/api/rsc/register", {"Content-Type: application/json"},
                                           register_body(id, source)))
        .status;
  };
  ASSERT_EQ(register_source("Table", "export default function Table() { return <p>table</p>; }"), 200);
  // Holds the JS thread, and so the renderer, for most of a second.
  ASSERT_EQ(register_source("Hold", "export default function Hold() { const end = Date.now() + 800; "
                                    "while (Date.now() < end) {} return <p>held</p>; }"),
            200);

  std::future<Reply> holder = std::async(std::launch::async, [port] { return get(port, "/rsc/render/Hold"); });
  // There is no counter to watch with the real backend, so a short pause gives the Hold render
  // time to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Departures reach up to 1,200 ms, past the 800 ms busy loop, so some fall during the hold and
  // others may fall while later renders run.
  EXPECT_TRUE(stayers_answered(port, 120, 1200, 8, "table"));
  EXPECT_NE(holder.get().body.find("held"), std::string::npos);
  // The time limit catches a renderer that still answers but is held up by work for clients who
  // have left.
  const auto start = std::chrono::steady_clock::now();
  Reply after = get(port, "/rsc/render/Table");
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("table"), std::string::npos) << after.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace kelp
