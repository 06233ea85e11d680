// Forwards a plain HTTP request under /vite-server/ to the Vite dev server
// and relays the answer to the browser as it arrives.
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/config/config.h"

namespace kelp::vite_proxy {

namespace beast_http = boost::beast::http;

inline constexpr std::string_view kLogTarget = "kelp::server::vite_proxy";

// Adds the headers of the layers around the route (CORS and the like) to
// every answer head the proxy writes.
using HeaderDecorator = std::function<void(beast_http::fields&)>;

struct ProxyOutcome {
  beast_http::status status = beast_http::status::internal_server_error;
  bool keep_alive = false;  // false when the connection must close
};

// Writes the whole answer to `client` itself: the upstream status, headers
// and body (streamed chunk by chunk), or a JSON error document. `config`
// null means no configuration is available; `path` is the part after
// "/vite-server/", percent-decoded, empty for /vite-server/ itself.
boost::asio::awaitable<ProxyOutcome> vite_http_proxy(
    const Config* config, const beast_http::request<beast_http::string_body>& request,
    std::string_view path, boost::beast::tcp_stream& client, const HeaderDecorator& decorate);

// Writes a small answer and reports the outcome; shared by both proxies.
boost::asio::awaitable<ProxyOutcome> write_answer(boost::beast::tcp_stream& client,
                                                  beast_http::response<beast_http::string_body> answer,
                                                  bool keep_alive, const HeaderDecorator& decorate);

}  // namespace kelp::vite_proxy
