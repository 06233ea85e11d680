// The "vite-hmr" WebSocket on /vite-server/: the browser's socket is relayed
// to a second WebSocket on the Vite dev server, message by message.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/config/config.h"
#include "server/vite_proxy/http_proxy.h"

namespace kelp::vite_proxy {

inline constexpr std::string_view kHmrProtocol = "vite-hmr";
inline constexpr std::string_view kGreeting = "kelp-vite-proxy";

// Whether a page of this Origin may open the socket (the server's allow-list).
using OriginAllowed = std::function<bool(std::string_view origin)>;

struct WsProxyOptions {
  // How long the other side is kept open after one side ended without a
  // Close of its own, before it is closed.
  std::chrono::milliseconds grace{2000};
};

// Takes over the connection. A request with an Origin the predicate refuses
// gets 403; an invalid upgrade gets the WebSocket layer's refusal; otherwise
// the upgrade is accepted ("vite-hmr" selected when offered) and the relay
// runs. Returns once the proxy task ends; a loop still draining goes on alone.
boost::asio::awaitable<ProxyOutcome> vite_ws_upgrade_handler(
    const Config* config, beast_http::request<beast_http::string_body> request,
    boost::beast::tcp_stream client, const OriginAllowed& origin_allowed, const HeaderDecorator& decorate,
    WsProxyOptions options = {});

// True when a Sec-WebSocket-Protocol list names "vite-hmr".
bool offers_hmr_protocol(std::string_view protocols);

}  // namespace kelp::vite_proxy
