// Serving one accepted HTTP connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kelp {

// Reads requests until the peer closes or stops keeping the connection
// alive. No routes exist yet: every request is answered 404 with no body.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket);

}  // namespace kelp
