// An in-process Kelp server on an ephemeral port and a small client that
// speaks raw HTTP/1.1 to it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/server.h"
#include "stand_in_backend.h"

namespace kelp::testing_http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// Filled in by send_request only once a whole message has parsed, so a refused connection, a
// malformed answer and a timeout all look alike to a test: status 0, no headers, empty body.
struct Reply {
  int status = 0;  // 0 when nothing or no whole answer came back
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  // Names match without regard to case and the first match wins; later values of a repeated header
  // can only be reached through the headers vector. The size check comes first because std::equal
  // is given no end for the second range.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return std::nullopt;
  }
  bool has(std::string_view name) const { return header(name).has_value(); }
};

// "GET /x HTTP/1.1" with Host and the given extra header lines.
inline std::string request_text(std::string_view method, std::string_view target,
                                const std::vector<std::string>& headers = {}, std::string_view body = {},
                                std::string_view host = "127.0.0.1") {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  // A caller's line replaces the default Host only when it starts with exactly "Host:", and the
  // host argument is then ignored.
  for (const auto& h : headers) has_host = has_host || h.rfind("Host:", 0) == 0;
  if (!has_host) out += "Host: " + std::string(host) + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  // The length is worked out here, so callers pass the body alone and no Content-Length line. An
  // empty body gets no length line at all.
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asks the server to close after one answer, which is what lets RawClient::read_until_closed
  // come to an end.
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// Sends `raw` and reads one answer; every wait is bounded.
inline Reply send_request(std::uint16_t port, const std::string& raw, bool head = false,
                      std::string address = "127.0.0.1") {
  asio::io_context io;
  Reply reply;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(tcp::endpoint(asio::ip::make_address(address), port), asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(raw), asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        // The answer to a HEAD may announce a Content-Length with no body after it. Without the
        // skip the parser would wait for those bytes until the time runs out.
        parser.skip(head);
        // Beast caps body sizes by default; with no limit a large answer is read whole instead of
        // ending in an error.
        parser.body_limit(boost::none);
        co_await bhttp::async_read(socket, buffer, parser, asio::use_awaitable);
        const auto& message = parser.get();
        // Reached only when async_read got the complete message, so a cut-off answer leaves status
        // at 0.
        reply.status = static_cast<int>(message.result_int());
        reply.version = message.version();
        for (const auto& field : message) reply.headers.emplace_back(field.name_string(), field.value());
        reply.body = message.body();
      },
      [](std::exception_ptr) {});
  // Returns as soon as the exchange is over, or after ten seconds if it hangs. The completion
  // handler drops the exception, so a failure shows only as the untouched Reply.
  io.run_for(std::chrono::seconds(10));
  return reply;
}

inline Reply get(std::uint16_t port, std::string_view target, const std::vector<std::string>& headers = {}) {
  return send_request(port, request_text("GET", target, headers));
}

// A connected client socket for tests that hold a connection open.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view text) { asio::write(socket_, asio::buffer(text)); }
  void close() { socket_.close(); }
  // Whatever arrives until the server closes, or nothing after `limit`.
  std::optional<std::string> read_until_closed(std::chrono::seconds limit) {
    std::string out;
    bool closed = false;
    std::array<char, 4096> chunk{};
    std::function<void()> read = [&] {
      socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
        // Appended before the error check, so bytes delivered together with the end of the stream
        // are kept. Any error counts as closed, a reset as well as a normal end.
        out.append(chunk.data(), n);
        if (ec) {
          closed = true;
          return;
        }
        read();
      });
    };
    read();
    io_.run_for(limit);
    io_.restart();
    if (!closed) return std::nullopt;
    return out;
  }

 private:
  // Declared before the socket because the socket is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
};

// A renderer with no components: every render fails.
class EmptyRenderer final : public StandInBackend {
 public:
  // Fails through the Result and not by throwing, so the caller sees an ordinary not-found error
  // for whatever id it asks for.
  asio::awaitable<Result<std::string, ServerError>> render(std::string id, std::optional<std::string>,
                                                          std::function<void()>) override {
    co_return Err(ServerError::not_found("Component not registered: " + id));
  }
};

// Runs build_server (or a given route table) and server_start on two
// threads of their own.
class TestServer {
 public:
  TestServer(Config config, std::unique_ptr<RenderBackend> renderer, std::string host = "127.0.0.1")
      : work_(io_.get_executor()) {
    config.server.host = std::move(host);
    // Port 0 lets the system pick a free port; port() reports the one chosen. The host and port in
    // the caller's config are overridden.
    config.server.port = 0;
    start([config, renderer = std::move(renderer)]() mutable { return build_server(config, std::move(renderer)); });
  }
  // Skips build_server: binds its own listener and serves the given route table with a default
  // Config.
  explicit TestServer(std::shared_ptr<const HttpApp> app) : work_(io_.get_executor()) {
    start([this, app]() -> asio::awaitable<Result<Server, ServerError>> {
      tcp::acceptor listener(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const auto local = listener.local_endpoint();
      co_return Server{std::move(listener), Config{}, local, app};
    });
  }
  // Both threads must be joined before the members go, since destroying a joinable std::thread
  // ends the process. stop() is needed because the accept loop would otherwise keep run() from
  // returning even with the guard released.
  ~TestServer() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  template <class Build>
  void start(Build build) {
    // Lives on this stack frame and is captured by reference, so the coroutine must not touch it
    // after setting the value: start() returns once it has the port.
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    asio::co_spawn(
        io_,
        [&bound, build = std::move(build)]() mutable -> asio::awaitable<void> {
          auto server = co_await build();
          if (!server) {
            // A failed build leaves port() at 0; the constructor does not throw for it.
            bound.set_value(0);
            co_return;
          }
          // Must come before the next statement, which moves the server away.
          bound.set_value(server->local_addr.port());
          (void)co_await server_start(std::move(server.value()));
        },
        [](std::exception_ptr) {});
    // The work guard keeps both threads in run() while nothing is pending. With two of them, a
    // handler that blocks one leaves the other to go on serving.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    port_ = port.get();
  }

  // First member, so destroyed last: the guard and the threads both use it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

}  // namespace kelp::testing_http
