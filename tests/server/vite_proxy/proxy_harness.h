// A minimal HTTP acceptor that hands /vite-server/ requests to the Vite
// proxy, and a Vite dev server run from tests/vite_fixture.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/config/config.h"
#include "server/vite_proxy/ws_proxy.h"

namespace kelp::vite_proxy::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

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

// A WebSocket client of the proxy that records control frames.
struct WsClient {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::vector<std::string> pings;
  websocket::response_type answer;

  WsClient(std::uint16_t port, std::string_view protocols, std::string_view origin) {
    beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Blocking reads give up rather than hang the test.
    timeval limit{20, 0};
    ::setsockopt(beast::get_lowest_layer(ws).socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                 sizeof limit);
    ws.set_option(websocket::stream_base::decorator(
        [p = std::string(protocols), o = std::string(origin)](websocket::request_type& request) {
          if (!p.empty()) request.set(http::field::sec_websocket_protocol, p);
          if (!o.empty()) request.set(http::field::origin, o);
        }));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
    });
    ws.handshake(answer, "127.0.0.1", "/vite-server/");
  }

  // The next data message, or nullopt once the socket closed or failed.
  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
};

// Edits `file` until Vite's "update" message reaches `client` (an edit can
// fall before Vite watches the file); nothing when none came.
inline std::optional<std::string> update_after_edit(WsClient& client, const std::filesystem::path& file) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::ofstream(file, std::ios::app) << "// edit " << attempt << "\n";
    while (auto message = client.read()) {
      if (message->find("\"update\"") != std::string::npos) return message;
    }
  }
  return std::nullopt;
}

// Started on first use, stopped at exit: one Vite per test process.
ViteServer& shared_vite();

}  // namespace kelp::vite_proxy::testing
