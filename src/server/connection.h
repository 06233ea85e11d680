// Serving one accepted HTTP/1.x connection.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kelp {

struct HttpApp;

// Reads requests until the peer closes, stops keeping the connection alive
// or lets a time limit pass; each goes through the app's routes and layers.
// Spawn it on the socket's executor, a strand of the connection's own: its
// reads, writes, timers, peer watch and lock waits, and their cancellation,
// all run there. Nothing a request throws leaves it.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const HttpApp> app);

}  // namespace kelp
