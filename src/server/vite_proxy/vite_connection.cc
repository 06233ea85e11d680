/*
 * Resolves the Vite host and connects the caller's stream, reporting failures of either step
 * through the returned error code.
 */
#include "server/vite_proxy/vite_connection.h"

#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kelp::vite_proxy {

boost::asio::awaitable<boost::system::error_code> connect_to_vite(
    const ViteConfig& vite, boost::beast::tcp_stream& stream, std::optional<std::chrono::milliseconds> resolve_limit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(stream.get_executor());
  asio::ip::tcp::resolver::results_type endpoints;
  if (resolve_limit) {
    asio::steady_timer deadline(stream.get_executor(), *resolve_limit);
    // The first operation to finish cancels the other. A failed lookup is stored in ec without
    // throwing, so it still completes as index 0; index 1 means the deadline passed.
    auto first = co_await (resolver.async_resolve(vite.host, std::to_string(vite.port), into(ec)) ||
                           deadline.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return asio::error::operation_aborted;
    endpoints = std::get<0>(std::move(first));
  } else {
    endpoints = co_await resolver.async_resolve(vite.host, std::to_string(vite.port), into(ec));
  }
  // The resolve limit does not cover this step, which tries the resolved endpoints in turn.
  if (!ec) co_await stream.async_connect(endpoints, into(ec));
  co_return ec;
}

}  // namespace kelp::vite_proxy
