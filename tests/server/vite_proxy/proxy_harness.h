// A minimal HTTP acceptor that hands /vite-server/ requests to the Vite
// proxy, and a Vite dev server run from tests/vite_fixture.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "server/config/config.h"
#include "server/vite_proxy/ws_proxy.h"

namespace kelp::vite_proxy::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// A port nothing listens on (bound once, then released).
std::uint16_t free_port();

Config config_for_vite_port(std::uint16_t port);

// Serves on 127.0.0.1 from a thread of its own. Answers carry
// "X-Layer: outer" to show the decorator reached them.
class ProxyHarness {
 public:
  explicit ProxyHarness(Config config, WsProxyOptions options = {});
  ~ProxyHarness();
  std::uint16_t port() const { return port_; }

 private:
  Config config_;
  WsProxyOptions options_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One blocking HTTP exchange with 127.0.0.1:port.
http::response<http::string_body> fetch(std::uint16_t port, http::request<http::string_body> request);
http::request<http::string_body> get(std::string target);

// The fixture app copied to a temporary directory and served by Vite.
class ViteServer {
 public:
  ViteServer();
  ~ViteServer();
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Started on first use, stopped at exit: one Vite per test process.
ViteServer& shared_vite();

}  // namespace kelp::vite_proxy::testing
