// Server construction and serving.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/config/config.h"
#include "errors/server_error.h"
#include "server/render_backend.h"
#include "server/routes.h"
#include "util/result.h"

namespace kelp {

// A constructed server, consumed whole by server_start.
struct Server {
  boost::asio::ip::tcp::acceptor listener;  // bound and listening
  Config config;
  boost::asio::ip::tcp::endpoint local_addr;
  std::shared_ptr<const HttpApp> router;
};

// Stores the process-wide configuration (once per process), loads ".env",
// creates and initialises the renderer, then build_server.
boost::asio::awaitable<Result<Server, ServerError>> server_new(Config config);

// The rest of construction on a ready renderer: shared state, routes and
// layers for the mode, the listener bound on server_address(config).
boost::asio::awaitable<Result<Server, ServerError>> build_server(Config config,
                                                                 std::unique_ptr<RenderBackend> renderer);

// Prints the banner and serves until cancelled; the accept loop never ends
// by itself.
boost::asio::awaitable<Result<void, ServerError>> server_start(Server server);

// "127.0.0.1:3000", "[::1]:3000".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace kelp
