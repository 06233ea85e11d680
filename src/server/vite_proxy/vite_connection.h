// Opening a TCP connection to the Vite dev server.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include "server/config/config.h"

namespace kelp::vite_proxy {

// Completion token that leaves failures in `ec` instead of throwing.
inline auto into(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

// Resolves the configured host and connects `stream`; a name lookup that
// outlasts `resolve_limit` is cancelled (operation_aborted).
boost::asio::awaitable<boost::system::error_code> connect_to_vite(
    const ViteConfig& vite, boost::beast::tcp_stream& stream,
    std::optional<std::chrono::milliseconds> resolve_limit = std::nullopt);

}  // namespace kelp::vite_proxy
