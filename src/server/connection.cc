#include "server/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace kelp {

namespace http = boost::beast::http;

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket) {
  constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::beast::tcp_stream stream(std::move(socket));
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, request, token);
    if (read_error) break;
    http::response<http::empty_body> response{http::status::not_found, request.version()};
    response.keep_alive(request.keep_alive());
    response.content_length(0);
    auto [write_error, written] = co_await http::async_write(stream, response, token);
    if (write_error || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace kelp
