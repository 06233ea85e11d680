/*
 * Relays one browser request to the Vite dev server over a fresh connection and streams the answer
 * back. Until the upstream head has been read, a failure can still become a JSON error through
 * write_answer. After that the head is rebuilt for the browser, and a loop passes the body through
 * one fixed buffer, reading from the parser and writing through the serializer. Once that head is
 * sent, a failure can only be signalled by closing the connection, which is what the returned
 * keep_alive tells the caller.
 */
#include "server/vite_proxy/http_proxy.h"

#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "server/vite_proxy/error_document.h"
#include "server/vite_proxy/upstream_request.h"
#include "server/vite_proxy/vite_connection.h"
#include "util/log.h"

namespace kelp::vite_proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

constexpr std::size_t kChunkSize = 64 * 1024;

// These answers end at their head whatever their headers say, so no body framing is chosen for
// them.
bool answer_has_no_body(const beast_http::request<beast_http::string_body>& request, unsigned status) {
  return request.method() == beast_http::verb::head || (status >= 100 && status < 200) || status == 204 ||
         status == 304;
}

}  // namespace

// `answer` is taken by value so that it lives in the coroutine until the write ends. A failed
// write clears keep_alive, since the client may have received part of an answer.
asio::awaitable<ProxyOutcome> write_answer(beast::tcp_stream& client,
                                           beast_http::response<beast_http::string_body> answer,
                                           bool keep_alive, const HeaderDecorator& decorate) {
  if (decorate) decorate(answer.base());
  answer.keep_alive(keep_alive);
  error_code ec;
  co_await beast_http::async_write(client, answer, into(ec));
  co_return ProxyOutcome{answer.result(), keep_alive && !ec};
}

asio::awaitable<ProxyOutcome> vite_http_proxy(const Config* config,
                                              const beast_http::request<beast_http::string_body>& request,
                                              std::string_view path, beast::tcp_stream& client,
                                              const HeaderDecorator& decorate) {
  bool keep_alive = request.keep_alive();
  if (config == nullptr) {
    log::error(kLogTarget, "Failed to get global configuration for Vite proxy");
    co_return co_await write_answer(
        client, json_error_response(beast_http::status::internal_server_error, "Configuration not available"),
        keep_alive, decorate);
  }
  const std::string address = vite_address(*config);
  const std::string base_url = "http://" + address;
  std::string target = upstream_target(path, raw_query(request.target()));
  log::debug(kLogTarget, "Proxying request to Vite server: {}{}", base_url, target);

  // A connection of its own per request: nothing is shared between requests.
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream upstream(executor);
  error_code ec = co_await connect_to_vite(config->vite, upstream);
  if (ec) {
    log::warn(kLogTarget, "Failed to proxy request to Vite server: {}", ec.message());
    co_return co_await write_answer(
        client,
        json_error_response(beast_http::status::bad_gateway,
                            "Vite development server is not running on " + base_url +
                                ". Please start your Vite dev server."),
        keep_alive, decorate);
  }

  auto outgoing = upstream_request(request, std::move(target), address);
  co_await beast_http::async_write(upstream, outgoing, into(ec));
  beast::flat_buffer buffer;
  beast_http::response_parser<beast_http::buffer_body> parser;
  // Beast's default body limit would cut off large answers; memory stays bounded by the chunk
  // buffer instead.
  parser.body_limit(boost::none);
  // A HEAD answer may announce a length with no body behind it; without this the parser would wait
  // for those bytes.
  if (request.method() == beast_http::verb::head) parser.skip(true);
  if (!ec) co_await beast_http::async_read_header(upstream, buffer, parser, into(ec));
  if (ec) {
    log::warn(kLogTarget, "Failed to proxy request to Vite server: {}", ec.message());
    co_return co_await write_answer(
        client,
        json_error_response(beast_http::status::internal_server_error, "Proxy error: " + ec.message()),
        keep_alive, decorate);
  }

  auto& incoming = parser.get();
  beast_http::response<beast_http::buffer_body> answer;
  answer.version(request.version());
  answer.result(incoming.result_int());
  answer.reason(incoming.reason());
  copy_answer_headers(incoming.base(), answer.base());
  // Runs before the length, chunking and keep-alive are set, so those settings have the last word
  // on framing.
  if (decorate) decorate(answer.base());
  if (answer_has_no_body(request, incoming.result_int())) {
    // A HEAD answer announces the length the GET body would have.
    if (request.method() == beast_http::verb::head && incoming.has_content_length()) {
      answer.set(beast_http::field::content_length, incoming[beast_http::field::content_length]);
    }
  } else if (auto length = parser.content_length()) {
    answer.content_length(*length);
  } else if (request.version() >= 11) {
    // The upstream length is unknown, so chunking marks the end of the body and lets the
    // connection stay open.
    answer.chunked(true);
  } else {
    keep_alive = false;  // an HTTP/1.0 body of unknown length ends with the connection
  }
  answer.keep_alive(keep_alive);

  // The serializer refers to `answer` and does not copy it, so the head must be complete by now;
  // the loop changes only the body fields.
  beast_http::response_serializer<beast_http::buffer_body> serializer{answer};
  std::vector<char> chunk(kChunkSize);
  bool body_intact = true;
  // The body runs at least once, so the head goes out even when the parser is already done, as for
  // HEAD or 204.
  do {
    if (!parser.is_done()) {
      incoming.body().data = chunk.data();
      incoming.body().size = chunk.size();
      co_await beast_http::async_read(upstream, buffer, parser, into(ec));
      // need_buffer only means that the chunk is full and more is to come.
      if (ec == beast_http::error::need_buffer) ec = {};
      if (ec) {
        // The head is out; all that is left is to cut the browser's connection.
        log::debug(kLogTarget, "Vite answer body ended early: {}", ec.message());
        // The announced length or the final chunk will be missing, so reusing the connection would
        // leave the browser misreading the next answer.
        body_intact = false;
        break;
      }
      answer.body().data = chunk.data();
      // The parser leaves the unused space in `size`. For a 100,000-byte body the first pass
      // leaves 0 and sends 65,536 bytes; the second leaves 31,072 and sends 34,464.
      answer.body().size = chunk.size() - incoming.body().size;
      answer.body().more = !parser.is_done();
    } else {
      answer.body().data = nullptr;
      answer.body().size = 0;
      answer.body().more = false;
    }
    co_await beast_http::async_write(client, serializer, into(ec));
    // Here need_buffer means that the serializer has used up this piece and wants the next.
    if (ec == beast_http::error::need_buffer) ec = {};
    if (ec) co_return ProxyOutcome{answer.result(), false};
  } while (!parser.is_done() || !serializer.is_done());

  co_return ProxyOutcome{answer.result(), keep_alive && body_intact};
}

}  // namespace kelp::vite_proxy
