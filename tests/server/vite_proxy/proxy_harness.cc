/*
 * Gives the proxy tests their two ends: an in-process listener that routes /vite-server/ requests
 * into the proxy handlers, and a real Vite process serving a temporary copy of the fixture app. An
 * accept coroutine starts one serving coroutine per connection; they all run on the harness's
 * single thread and share its configuration by pointer. The client helpers block on an io_context
 * of their own, so a test thread can call them while the harness thread serves. The Vite launcher
 * polls with the same helpers until the page answers 200, and only then is its port handed to a
 * test.
 */
#include "proxy_harness.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "server/vite_proxy/http_proxy.h"

extern char** environ;

namespace kelp::vite_proxy::testing {
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<void> serve(beast::tcp_stream stream, const Config* config, WsProxyOptions options) {
  const HeaderDecorator decorate = [](http::fields& fields) { fields.set("X-Layer", "outer"); };
  // Declared outside the loop because a read may take in bytes of the next request; a fresh buffer
  // per request would lose them.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    error_code ec;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The parsed path is percent-decoded, so "/vite-server/a%20b" is matched and passed on as
    // "/vite-server/a b". A target that does not parse becomes "" and ends the connection below.
    auto target = boost::urls::parse_origin_form(request.target());
    const std::string path = target ? std::string(target->path()) : "";
    if (path == "/vite-server/") {
      const OriginAllowed allowed = [](std::string_view origin) { return origin == "http://localhost:3000"; };
      // Request and stream are moved away here, so the coroutine must return afterwards instead of
      // looping to another read.
      co_await vite_ws_upgrade_handler(config, std::move(request), std::move(stream), allowed, decorate, options);
      co_return;
    }
    if (path.rfind("/vite-server/", 0) != 0 || path.size() == 13) co_return;
    // 13 is the length of "/vite-server/", so "/vite-server/src/main.js" is passed as
    // "src/main.js". The view points into `path`, which stays alive in the coroutine frame during
    // the await.
    auto outcome = co_await vite_http_proxy(config, request, std::string_view(path).substr(13), stream, decorate);
    if (!outcome.keep_alive) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Config* config, WsProxyOptions options) {
  for (;;) {
    error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(beast::tcp_stream(std::move(socket)), config, options),
                   asio::detached);
  }
}

bool answers(std::uint16_t port) {
  try {
    // Before Vite listens the connect throws, which counts as "not yet", as does a status other
    // than 200.
    return fetch(port, get("/vite-server/index.html")).result() == http::status::ok;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

Config config_for_vite_port(std::uint16_t port) {
  Config config;
  config.vite.host = "127.0.0.1";
  config.vite.port = port;
  return config;
}

ProxyHarness::ProxyHarness(Config config, WsProxyOptions options)
    : config_(std::move(config)), options_(options), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(io_, accept_loop(acceptor_, &config_, options_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

ProxyHarness::~ProxyHarness() {
  // Stopping makes run() return even with connections open. The join must come before the members
  // that the thread uses are destroyed.
  io_.stop();
  thread_.join();
}

http::request<http::string_body> get(std::string target) {
  http::request<http::string_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  return request;
}

http::response<http::string_body> fetch(std::uint16_t port, http::request<http::string_body> request) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  request.prepare_payload();
  request.keep_alive(false);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // A HEAD answer may announce a Content-Length without sending a body; unless told to skip it,
  // the parser would wait for those bytes.
  if (request.method() == http::verb::head) parser.skip(true);
  http::read(stream, buffer, parser);
  return parser.release();
}

ViteServer::ViteServer() {
  const std::filesystem::path fixture = KELP_VITE_FIXTURE;
  const auto vite_bin = fixture / "node_modules/vite/bin/vite.js";
  if (!std::filesystem::exists(vite_bin)) {
    throw std::runtime_error("Vite is not installed in tests/vite_fixture; run scripts/setup.sh");
  }
  std::string dir_template = (std::filesystem::temp_directory_path() / "kelp-vite-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = dir_template;
  std::filesystem::copy(fixture / "app", root_, std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(root_ / "public");
  {
    // A public asset well beyond one relay chunk.
    std::ofstream big(root_ / "public/big.bin", std::ios::binary);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
    // (1792 + 1) & 0xFF = 1. Lost or swapped chunks therefore show.
    for (int i = 0; i < 3 * 1024 * 1024; ++i) big.put(static_cast<char>((i * 7 + i / 251) & 0xFF));
  }
  port_ = free_port();
  const std::string log = (root_ / "vite.log").string();
  // "exec" replaces the shell with node, so pid_ is node's own process and waitpid notices when it
  // exits.
  const std::string command = "exec node '" + vite_bin.string() + "' '" + root_.string() + "' --config '" +
                              (root_ / "vite.config.mjs").string() + "' --port " + std::to_string(port_) +
                              " > '" + log + "' 2>&1";
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child leader of a new group whose id is its pid; the destructor signals that
  // whole group through -pid_.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&pid_, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("could not start node");
  // Start-up normally takes about a second; a slow CI machine gets much longer.
  for (int i = 0; i < 600 && !answers(port_); ++i) {
    // A positive result means node has exited and been reaped. Setting pid_ to -1 ends the wait
    // early and leads to the throw with the log text.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (pid_ < 0 || !answers(port_)) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    throw std::runtime_error("Vite did not start:\n" + text);
  }
}

ViteServer::~ViteServer() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

ViteServer& shared_vite() {
  static ViteServer server;
  return server;
}

}  // namespace kelp::vite_proxy::testing
