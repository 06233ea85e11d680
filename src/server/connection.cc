#include "server/connection.h"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "server/http/origin_policy.h"
#include "server/http/request_log.h"
#include "server/http/response_headers.h"
#include "server/http/span_executor.h"
#include "server/http/taken_stream.h"
#include "server/routes.h"
#include "util/log.h"

namespace kelp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using http::Response;
using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Bytes held unparsed on a connection. The parser holds a chunked body's
// whole trailer section (with the last-chunk line) in the buffer before
// taking any of it, so this also caps that section.
constexpr std::size_t kBufferLimit = 64 * 1024;

void arm(beast::tcp_stream& stream, std::chrono::seconds limit) {
  if (limit.count() > 0) {
    stream.expires_after(limit);
  } else {
    stream.expires_never();
  }
}

// The peer sent something that is not HTTP (as opposed to leaving).
bool is_malformed(const boost::system::error_code& ec) {
  return ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// One request from head to answer; runs inside the request's log span.
struct Exchange {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  Parser& parser;
  const HttpApp& app;
  asio::ip::tcp::endpoint peer;
  std::string method;
  std::string path;  // the matched pattern, or the request path
  std::string request_id;
  std::chrono::steady_clock::time_point start;
  http::Router::Match match;
  bool handed_over = false;  // the handler's own code has the connection
};

struct Answer {
  Response response;
  bool close = false;        // the connection cannot carry another request
  bool head = false;         // answer a HEAD: the head only
  bool written = false;      // the handler wrote it on the connection itself
  bool body_unread = false;  // the request's body is still on its way
};

Response text_response(bhttp::status status, std::string text) {
  return http::body_response(status, "text/plain; charset=utf-8", std::move(text));
}

// Ends when the peer closes; bytes it sends meanwhile are kept for the next
// request and end the watch. With the buffer full it only waits.
asio::awaitable<void> watch_peer(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  if (const std::size_t room = beast::read_size(buffer, 4096); room > 0) {
    auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(room), kToken);
    buffer.commit(n);
    if (ec || n == 0) co_return;
  }
  asio::steady_timer until_cancelled(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await until_cancelled.async_wait(kToken);
}

// The handler's answer, or nothing when the peer left first (the handler is
// then cancelled and unwound).
asio::awaitable<std::optional<Response>> run_handler(const http::Handler& handler, http::Request& request,
                                                     Exchange& exchange) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (handler(request) || watch_peer(exchange.stream, exchange.buffer));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// A client that waits for "100 Continue" before sending the body.
bool expects_continue(const bhttp::request_header<>& head) {
  if (head.version() < 11) return false;
  auto expect = head.find(bhttp::field::expect);
  if (expect == head.end()) return false;
  return beast::iequals(expect->value(), "100-continue");
}

// Reads the body under the limits; an answer when it cannot be read whole.
asio::awaitable<std::optional<Answer>> read_body(Exchange& exchange, bool& peer_gone) {
  auto too_large = [] {
    return Answer{text_response(bhttp::status::payload_too_large,
                                "Failed to buffer the request body: length limit exceeded"),
                  true, false, false, true};
  };
  if (auto length = exchange.parser.content_length(); length && *length > exchange.app.body_limit) {
    co_return too_large();
  }
  exchange.parser.body_limit(exchange.app.body_limit);
  if (!exchange.parser.is_done() && expects_continue(exchange.parser.get())) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(exchange.stream, asio::buffer(kContinue), kToken);
    if (ec) {
      peer_gone = true;
      co_return std::nullopt;
    }
  }
  while (!exchange.parser.is_done()) {
    // A body that stops sending for the limit ends; a slow steady one does not.
    arm(exchange.stream, exchange.app.timeout);
    auto [ec, n] = co_await bhttp::async_read_some(exchange.stream, exchange.buffer, exchange.parser, kToken);
    if (ec == bhttp::error::body_limit) co_return too_large();
    // Only a chunked body's trailer section (or a chunk line) can fill it.
    if (ec == bhttp::error::buffer_overflow) {
      co_return Answer{text_response(bhttp::status::request_header_fields_too_large,
                                     "Failed to buffer the request body: trailer section too large"),
                       true, false, false, true};
    }
    if (is_malformed(ec)) {
      co_return Answer{text_response(bhttp::status::bad_request, "Failed to buffer the request body: " + ec.message()),
                       true};
    }
    if (ec) {
      peer_gone = true;
      co_return std::nullopt;
    }
  }
  exchange.stream.expires_never();
  co_return std::nullopt;
}

// Lets the handler's own code write the answer, under the route's layers.
asio::awaitable<std::optional<Answer>> hand_over(Exchange& exchange, const http::Request& request,
                                                 http::Takeover takeover) {
  const http::HeaderLayers layers = exchange.match.layers;
  const HttpApp& app = exchange.app;
  const http::HeadDecorator decorate = [&request, &app, layers](bhttp::fields& head) {
    if (layers.cors) http::add_cors_headers(head, request, app.origin_policy, false);
    if (layers.security) http::add_security_headers(head);
  };
  exchange.handed_over = true;
  http::TakenStream taken{exchange.stream};
  const http::Handover handover = co_await takeover(taken, decorate);
  http::log_request_completion(exchange.method, exchange.path, handover.status,
                               std::chrono::steady_clock::now() - exchange.start, exchange.request_id);
  Answer answer;
  answer.written = true;
  answer.close = !handover.keep_alive;
  co_return answer;
}

asio::awaitable<std::optional<Answer>> run_exchange(Exchange& exchange) {
  http::log_request_started(exchange.method, exchange.path, exchange.request_id);

  bool peer_gone = false;
  std::optional<Answer> answer;
  if (auto problem = http::host_fields_problem(exchange.parser.get())) {
    answer = Answer{text_response(bhttp::status::bad_request, "Invalid request: " + *problem), true, false, false, true};
  } else if (exchange.match.head_check != nullptr) {
    http::Request head{exchange.parser.get(), exchange.peer, exchange.match.route->pattern, exchange.match.params};
    if (auto refusal = (*exchange.match.head_check)(head)) answer = Answer{std::move(*refusal), true, false, false, true};
  }
  if (!answer) answer = co_await read_body(exchange, peer_gone);
  if (peer_gone) co_return std::nullopt;

  http::Request request{exchange.parser.release(), exchange.peer, {}, std::move(exchange.match.params)};
  const auto& match = exchange.match;
  if (match.route != nullptr) request.route = match.route->pattern;

  if (!answer) {
    answer.emplace();
    using Kind = http::Router::Match::Kind;
    switch (match.kind) {
      case Kind::Handler:
      case Kind::Fallback:
        if (match.handler == nullptr) {
          answer->response = http::empty_response(bhttp::status::not_found);
          break;
        }
        try {
          auto response = co_await run_handler(*match.handler, request, exchange);
          if (!response) co_return std::nullopt;
          answer->response = std::move(*response);
        } catch (const std::exception& e) {
          log::error("kelp::server", "Request handler failed: {}", e.what());
          answer->response = http::empty_response(bhttp::status::internal_server_error);
        }
        break;
      case Kind::MethodNotAllowed:
        answer->response = http::empty_response(bhttp::status::method_not_allowed);
        answer->response.set(bhttp::field::allow, http::Router::allow_header(*match.route));
        break;
      case Kind::BadPath:
        answer->response = text_response(bhttp::status::bad_request, "Invalid URL: path is not valid percent-encoding");
        break;
    }
  }

  Response& response = answer->response;
  if (response.takeover) co_return co_await hand_over(exchange, request, std::move(response.takeover));
  if (match.layers.cors) {
    const bool preflight =
        request.message.method() == bhttp::verb::options && response.result() == bhttp::status::no_content;
    http::add_cors_headers(response, request, exchange.app.origin_policy, preflight);
  }
  if (match.layers.security) http::add_security_headers(response);

  http::log_request_completion(exchange.method, exchange.path, response.result_int(),
                               std::chrono::steady_clock::now() - exchange.start, exchange.request_id);
  answer->response.version(request.message.version());
  // An HTTP/1.0 stream is delimited by closing the connection.
  if (answer->response.stream && !answer->response.stream_length && request.message.version() < 11) {
    answer->close = true;
  }
  answer->response.keep_alive(request.message.keep_alive() && !answer->close);
  answer->head = request.message.method() == bhttp::verb::head;
  co_return answer;
}

// The request target's path, percent-encoded, without the query.
std::optional<std::string> target_path(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    // Absolute form: keep only the path.
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto end = target.find_first_of("?#");
  std::string path(target.substr(0, end));
  return path.empty() ? "/" : path;
}

// Sends a streamed body as it comes; the peer leaving ends it.
asio::awaitable<bool> write_stream(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::BodyStream& body,
                                   bool chunked, std::optional<std::uint64_t> length) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t sent = 0;
  for (;;) {
    auto piece = co_await (body.next() || watch_peer(stream, buffer));
    if (piece.index() == 1) co_return false;
    auto& text = std::get<0>(piece);
    if (!text) break;
    if (text->empty()) continue;  // an empty chunk would end the body
    auto [ec, n] = chunked ? co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(*text)), kToken)
                           : co_await asio::async_write(stream, asio::buffer(*text), kToken);
    if (ec) co_return false;
    sent += text->size();
  }
  // A body cut short of its announced length can only end the connection.
  if (length && sent != *length) co_return false;
  if (!chunked) co_return true;
  auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), kToken);
  co_return !ec;
}

asio::awaitable<bool> write_answer(beast::tcp_stream& stream, beast::flat_buffer& buffer, Answer& answer) {
  stream.expires_never();
  Response& response = answer.response;
  const auto result = response.result();
  const bool bodiless = result == bhttp::status::no_content || result == bhttp::status::not_modified ||
                        bhttp::to_status_class(result) == bhttp::status_class::informational;
  const bool streamed = response.stream != nullptr && !bodiless;
  const bool chunked = streamed && response.version() >= 11 && !response.stream_length;
  if (bodiless) {
    response.body().clear();
    response.erase(bhttp::field::content_length);
  } else if (streamed) {
    // HTTP/1.0 has no chunks: the body runs until the connection closes.
    response.body().clear();
    response.erase(bhttp::field::content_length);
    if (response.stream_length) {
      response.content_length(*response.stream_length);
    } else if (chunked) {
      response.chunked(true);
    }
  } else {
    response.content_length(response.body().size());
  }
  if (answer.head || bodiless || streamed) {
    // The head alone: a HEAD answer, an answer without body, or a stream's start.
    bhttp::response<bhttp::empty_body> only_head{std::move(response.base())};
    bhttp::response_serializer<bhttp::empty_body> serializer{only_head};
    auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, kToken);
    if (ec) co_return false;
    if (!streamed || answer.head) co_return true;
    co_return co_await write_stream(stream, buffer, *response.stream, chunked, response.stream_length);
  }
  auto [ec, n] = co_await bhttp::async_write(stream, response, kToken);
  co_return !ec;
}

// After refusing a request whose body was not read: closing with that body
// still arriving would reset the connection and could lose the answer at the
// client, so what still comes is read and dropped for a short while.
asio::awaitable<void> discard_until_closed(beast::tcp_stream& stream) {
  constexpr std::size_t kMaxDiscard = 4 * 1024 * 1024;
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink{};
  std::size_t dropped = 0;
  while (dropped < kMaxDiscard) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kToken);
    if (ec) break;
    dropped += n;
  }
}

// Serves requests until the connection cannot carry another; true when a
// refused body may still be arriving.
asio::awaitable<bool> serve_requests(beast::tcp_stream& stream, beast::flat_buffer& buffer, const HttpApp& app,
                                     const asio::ip::tcp::endpoint& peer) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    Parser parser;
    // The limit is applied once the head is in, so that a too-long declared
    // length is answered 413 rather than failing the head.
    parser.body_limit(boost::none);
    // Covers both the idle wait for the next request and reading its head.
    arm(stream, app.timeout);
    auto [read_error, read_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, kToken);
    if (read_error) {
      if (is_malformed(read_error)) {
        Answer bad{http::empty_response(bhttp::status::bad_request), true};
        bad.response.keep_alive(false);
        co_await write_answer(stream, buffer, bad);
      }
      co_return false;
    }
    stream.expires_never();

    const auto& head = parser.get();
    const auto start = std::chrono::steady_clock::now();
    const std::string_view target(head.target().data(), head.target().size());
    auto path = target_path(target);
    if (!path) {
      Answer bad{http::empty_response(bhttp::status::bad_request), true};
      bad.response.keep_alive(false);
      co_await write_answer(stream, buffer, bad);
      co_return false;
    }
    auto match = app.router.match(head.method(), *path);
    std::string method(head.method_string());
    std::string logged_path = match.route != nullptr ? match.route->pattern : *path;
    std::string request_id = http::new_request_id();
    log::Span span = http::request_span(method, logged_path, request_id);

    Exchange exchange{stream, buffer, parser, app, peer, std::move(method), std::move(logged_path),
                      std::move(request_id), start, std::move(match)};
    std::optional<Answer> answer;
    bool failed = false;
    try {
      answer = co_await asio::co_spawn(http::SpanExecutor(executor, span), run_exchange(exchange),
                                       asio::use_awaitable);
    } catch (const std::exception& e) {
      log::error("kelp::server", "Request failed: {}", e.what());
      failed = true;
    }
    if (failed && !exchange.handed_over) {
      Answer error{http::empty_response(bhttp::status::internal_server_error), true};
      error.response.keep_alive(false);
      co_await write_answer(stream, buffer, error);
      co_return !parser.is_done();
    }
    if (!answer) co_return false;
    if (answer->written) {
      if (answer->close) co_return false;
      continue;
    }
    const bool keep_alive = answer->response.keep_alive();  // the head moves out when written alone
    if (!co_await write_answer(stream, buffer, *answer)) co_return false;
    if (!keep_alive) co_return answer->body_unread;
  }
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const HttpApp> app) {
  boost::system::error_code peer_error;
  const auto peer = socket.remote_endpoint(peer_error);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(kBufferLimit);
  bool linger = false;
  // Whatever a request throws ends its own connection, never the process.
  try {
    linger = co_await serve_requests(stream, buffer, *app, peer);
  } catch (const std::exception& e) {
    log::error("kelp::server", "Connection failed: {}", e.what());
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (!linger) co_return;
  try {
    co_await discard_until_closed(stream);
  } catch (const std::exception&) {
  }
}

}  // namespace kelp
