/*
 * Takes the server from a configuration to a running accept loop in three stages. server_new
 * publishes the configuration, loads the environment file and prepares the renderer; build_server
 * turns that renderer into shared state and routes and binds the listener; server_start consumes
 * the result and spawns a coroutine for each accepted connection. The order matters: the renderer
 * receives a copy of the environment, and in production the components are loaded before a
 * listener exists. Failures that stop construction come back as a ServerError.
 */
#include "server/server.h"

#include <unistd.h>

#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "server/config/global_config.h"
#include "server/connection.h"
#include "server/dotenv.h"
#include "server/renderer_backend.h"
#include "server/http/origin_policy.h"
#include "server/manifest.h"
#include "server/startup_banner.h"
#include "server/vite_proxy/dev_server_check.h"
#include "util/log.h"

namespace kelp {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "kelp::server";
constexpr int kListenBacklog = 1024;

// Errors that concern only the connection being accepted.
bool is_connection_error(const boost::system::error_code& ec) {
  // The accept loop retries at once after these, since the next connection is unaffected; other
  // errors make it pause.
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

// Tries `host` as a literal address first, so only names reach the resolver. A name may give
// several endpoints; they stay in the resolver's order, which decides what bind_first tries first.
asio::awaitable<Result<std::vector<tcp::endpoint>, std::string>> resolve(std::string_view host,
                                                                         std::uint16_t port) {
  // "[::1]" as written in URLs is the literal ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [error, results] = co_await resolver.async_resolve(
      std::string(host), std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (error) co_return Err("failed to lookup address information: " + error.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// Each endpoint gets a fresh acceptor, and each step runs only while `ec` is clear. The first
// endpoint that reaches listen wins, and a failed acceptor closes when it leaves the loop body. If
// none works, only the last endpoint's error is reported.
Result<tcp::acceptor, std::string> bind_first(const asio::any_io_executor& executor,
                                              const std::vector<tcp::endpoint>& endpoints) {
  // Without this check an empty list would skip the loop and report the message of a clear error
  // code.
  if (endpoints.empty()) return Err(std::string("could not resolve to any address"));
  boost::system::error_code last;
  for (const tcp::endpoint& endpoint : endpoints) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    if (!ec) return acceptor;
    last = ec;
  }
  return Err(last.message());
}

runtime::EnvMap process_environment() {
  runtime::EnvMap env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // Splits at the first '=', so "A=b=c" becomes the name "A" with the value "b=c"; an entry
    // without '=' is skipped.
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

}  // namespace

std::string format_endpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

asio::awaitable<Result<Server, ServerError>> server_new(Config config) {
  log::info(kTarget, "Initializing Kelp server in {} mode", config.mode);

  // The global gets a copy because `config` is still read below and finally moved into
  // build_server.
  if (!set_global_config(clone_config(config))) {
    co_return Err(ServerError::internal("Failed to set global config"));
  }

  // The configuration is final already; ".env" only reaches what reads the
  // environment from now on.
  if (auto loaded = load_dotenv(); !loaded) {
    log::debug(kTarget, "No .env file found or error loading .env: {}", loaded.error());
  }

  // The environment is copied only now, after load_dotenv, so that variables from the file reach
  // the runtime too.
  auto renderer = make_rsc_render_backend(renderer_settings(config), process_environment());
  if (!renderer->initialized()) {
    if (auto ready = co_await renderer->initialize(); !ready) co_return Err(std::move(ready).error());
  }
  if (config.mode == ServerMode::Production) {
    // Done before build_server binds the port, so no request can arrive while components are still
    // loading.
    if (auto loaded = co_await load_production_components(*renderer); !loaded) co_return Err(std::move(loaded).error());
  }
  co_return co_await build_server(std::move(config), std::move(renderer));
}

asio::awaitable<Result<Server, ServerError>> build_server(Config config, std::unique_ptr<RenderBackend> renderer) {
  ServerState state = make_server_state(std::move(renderer), config);
  auto app = build_http_app(config, std::move(state), http::remote_registration_opted_in());
  // Only warned about: the proxy routes use a dev server started later.
  if (config.mode == ServerMode::Development) co_await vite_proxy::check_vite_server_at_start(&config);

  const std::string address = server_address(config);
  log::info(kTarget, "Binding server to {}", address);
  auto endpoints = co_await resolve(config.server.host, config.server.port);
  auto executor = co_await asio::this_coro::executor;
  // A failed lookup and a failed bind end in the same result, so the check below reports both with
  // one message.
  auto listener = endpoints ? bind_first(executor, endpoints.value())
                            : Result<tcp::acceptor, std::string>(Err(endpoints.error()));
  if (!listener) {
    co_return Err(ServerError::network(fmt::format("Failed to bind to {}: {}", address, listener.error())));
  }
  boost::system::error_code ec;
  // Asks the socket rather than the configuration: with port 0 the system picks the port, and the
  // banner needs the real one.
  tcp::endpoint local = listener->local_endpoint(ec);
  if (ec) co_return Err(ServerError::network("Failed to get local address: " + ec.message()));

  co_return Server{std::move(listener.value()), std::move(config), local, std::move(app)};
}

asio::awaitable<Result<void, ServerError>> server_start(Server server) {
  print_startup_banner(server);
  log::info(kTarget, "Starting Kelp server on {}", format_endpoint(server.local_addr));

  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    // Each connection lives on its own strand: its socket, timers, peer
    // watch and lock waits never run or cancel each other concurrently.
    auto [ec, socket] =
        co_await server.listener.async_accept(asio::make_strand(executor), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
      // Cancelled by the caller: leave without a result, as if dropped.
      throw boost::system::system_error(ec);
    }
    if (ec) {
      if (is_connection_error(ec)) continue;
      log::error(kTarget, "accept error: {}", ec.message());
      // Conditions such as running out of file descriptors last for a while; without the pause the
      // loop would spin and flood the log.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    // A head and a body written apart must not wait for each other's ACK.
    boost::system::error_code nodelay_error;
    // The error is ignored on purpose, as a connection without this option still works.
    socket.set_option(tcp::no_delay(true), nodelay_error);
    // Fetched before the socket is moved from: inside the co_spawn call the order in which
    // arguments are evaluated is not fixed.
    auto strand = socket.get_executor();
    // The empty completion handler drops an exception that leaves a connection, so one failed
    // connection does not end the accept loop.
    asio::co_spawn(strand, serve_connection(std::move(socket), server.router), [](std::exception_ptr) {});
  }
}

}  // namespace kelp
