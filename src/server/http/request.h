// What a route handler is given and what it answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kelp::http {

namespace beast_http = boost::beast::http;

using Message = beast_http::request<beast_http::string_body>;

// A body produced while it is being sent.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece, or nothing at the end of the body.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

// Adds the headers of the route's layers to an answer head.
using HeadDecorator = std::function<void(beast_http::fields&)>;

// What a handler that wrote its answer on the connection itself reports.
struct Handover {
  unsigned status = 0;
  bool keep_alive = false;  // the connection can carry another request
};

// Defined in taken_stream.h.
struct TakenStream;

// Writes the whole answer on the connection (a proxy). It may move the
// stream away for good, and then reports keep_alive false.
using Takeover = std::function<boost::asio::awaitable<Handover>(TakenStream& taken, const HeadDecorator& decorate)>;

// An answer: a whole body, or with `stream` set a body sent as it comes
// (chunked for HTTP/1.1; for HTTP/1.0, unframed and the connection closed),
// or with `takeover` set one written by the handler's own code.
struct Response : beast_http::response<beast_http::string_body> {
  using beast_http::response<beast_http::string_body>::response;
  std::shared_ptr<BodyStream> stream;
  // With `stream`: the body's known length, sent as Content-Length instead
  // of chunks; a stream that ends short of it ends the connection.
  std::optional<std::uint64_t> stream_length;
  Takeover takeover;
};

struct Request {
  Message message;
  boost::asio::ip::tcp::endpoint peer;
  // The matched route's pattern, "" when no route matched.
  std::string_view route;
  // Path parameters, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* param(std::string_view name) const {
    for (const auto& [key, value] : params) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// A bare status with an empty body.
inline Response empty_response(beast_http::status status, unsigned version = 11) {
  Response response{status, version};
  response.content_length(0);
  return response;
}

// A body with its content type; the length is set when the answer is written.
inline Response body_response(beast_http::status status, std::string_view content_type, std::string body) {
  Response response{status, 11};
  response.set(beast_http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

}  // namespace kelp::http
