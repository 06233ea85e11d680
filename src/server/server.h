// Server construction and serving.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/config/config.h"
#include "errors/server_error.h"
#include "util/result.h"

namespace kelp {

// A constructed server, consumed whole by server_start.
struct Server {
  boost::asio::ip::tcp::acceptor listener;  // bound and listening
  Config config;
  boost::asio::ip::tcp::endpoint local_addr;
};

// Stores the process-wide configuration (once per process), loads ".env" and
// binds the listener on server_address(config).
boost::asio::awaitable<Result<Server, ServerError>> server_new(Config config);

// Prints the banner and serves until cancelled; the accept loop never ends
// by itself.
boost::asio::awaitable<Result<void, ServerError>> server_start(Server server);

// "127.0.0.1:3000", "[::1]:3000".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace kelp
