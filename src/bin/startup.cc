/*
 * Takes the process from its arguments to its exit status. run_main parses the command line,
 * starts a pool of threads on one io_context, spawns async_main_body there and blocks on a future
 * until it completes. That coroutine keeps a fixed order: logging first, so that later steps can
 * log, then TLS, configuration, validation and the server, which is raced against a stop signal.
 * Failures come back as a StartupError value, which run_main writes to stderr before returning 1.
 */
#include "bin/startup.h"

#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bin/logging_setup.h"
#include "bin/tls_provider.h"
#include "server/config/config_env.h"
#include "server/config/config_file.h"
#include "server/config/validate_config.h"
#include "errors/debug_text.h"
#include "util/log.h"

namespace kelp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kelp";

ServerMode mode_from_arg(const std::string& mode) {
  // The parser admits only the four spellings.
  return mode == "production" || mode == "prod" ? ServerMode::Production : ServerMode::Development;
}

asio::awaitable<RaceOutcome> race(Server server) {
  using namespace asio::experimental::awaitable_operators;
  // Index 0 is the server's side, index 1 the signal's. A server that ends with an error result
  // still wins the race, because the error is a value and not an exception.
  auto outcome = co_await (server_start(std::move(server)) || shutdown_signal());
  if (outcome.index() == 0) co_return ServerFinished{std::move(std::get<0>(outcome))};
  co_return ShutdownRequested{};
}

}  // namespace

// A ServerError shows its kind and metadata, while a PlainError shows only its text in quotes.
std::string startup_error_debug(const StartupError& error) {
  if (const auto* server_error = std::get_if<ServerError>(&error)) return server_error->debug();
  return debug_quote(std::get<PlainError>(error).text);
}

// The base configuration comes whole from one source, and sources are never merged. A named file
// that fails to load is an error, whereas a failing environment only falls back to the mode's
// defaults.
Result<Config, ServerError> build_config(const CommandLineArgs& args) {
  const ServerMode mode = mode_from_arg(args.mode);
  Config config;
  if (args.config) {
    log::info(kTarget, "Loading configuration from file: {}", *args.config);
    auto loaded = load_config_file(*args.config);
    if (!loaded) {
      return Err(ServerError::internal(
          fmt::format("Failed to load config file '{}': {}", *args.config, loaded.error())));
    }
    config = std::move(loaded.value());
  } else if (auto from_env = config_from_env()) {
    log::info(kTarget, "Configuration loaded from environment variables");
    config = std::move(from_env.value());
  } else {
    // One bad variable discards every environment value.
    log::warn(kTarget, "Failed to load config from environment: {}, using defaults", from_env.error());
    config = config_for_mode(mode);
  }

  // The command line always wins, defaults included.
  config.mode = mode;
  // With the default port 3000 the server gets 3000 and Vite 3001, whatever the file or the
  // environment had set.
  config.server.host = args.host;
  config.vite.host = args.host;
  config.server.port = args.port;
  config.vite.port = static_cast<std::uint16_t>(args.port + 1);  // 65535 wraps to 0
  return config;
}

asio::awaitable<void> shutdown_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // The error_code overload reports a failed registration in ec instead of throwing, so the checks
  // below can treat it as a stop request.
  signals.add(SIGINT, ec);
  // SIGTERM is this platform's ordinary stop request.
  if (!ec) signals.add(SIGTERM, ec);
  // When the handler cannot be installed, stop at once.
  if (!ec) {
    // as_tuple delivers the wait's error as a value, so being cancelled by the race arrives here
    // as operation_aborted and not as an exception.
    auto [wait_error, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled because the server finished first: no stop request arrived.
    if (wait_error == asio::error::operation_aborted) co_return;
  }
  log::info(kTarget, "Received Ctrl+C");
}

asio::awaitable<RaceOutcome> run_until_shutdown(Server server) {
  // Both sides and their cancellation stay on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Several threads run the io_context, so without the strand the server's side, the signal's side
  // and the cancellation between them could run at the same time. This coroutine stays suspended
  // until the race has ended.
  co_return co_await asio::co_spawn(strand, race(std::move(server)), asio::use_awaitable);
}

asio::awaitable<Result<void, StartupError>> async_main_body(CommandLineArgs args) {
  if (auto logging = init_logging(args); !logging) co_return Err(StartupError(std::move(logging).error()));
  log::info(kTarget, "Starting Kelp Server v0.2.6");

  if (auto tls = install_tls_provider(); !tls) co_return Err(StartupError(PlainError{tls.error()}));

  auto config = build_config(args);
  if (!config) co_return Err(StartupError(std::move(config).error()));
  // Runs after the command-line overrides, so the values checked are the ones the server will use.
  if (auto valid = validate_config(config.value()); !valid) {
    co_return Err(StartupError(std::move(valid).error()));
  }
  log::info(kTarget, "Configuration loaded successfully");
  log::info(kTarget, "Server mode: {}", config->mode);

  auto server = co_await server_new(std::move(config.value()));
  if (!server) {
    log::error(kTarget, "Failed to create server: {}", server.error());
    co_return Err(StartupError(std::move(server).error()));
  }
  log::info(kTarget, "Server initialized, starting...");

  RaceOutcome outcome = co_await run_until_shutdown(std::move(server.value()));
  // Only a server that ended with an error makes the process fail. A stop request goes through the
  // else branch to Ok, which gives exit status 0.
  if (auto* finished = std::get_if<ServerFinished>(&outcome)) {
    if (!finished->result) {
      log::error(kTarget, "Server error: {}", finished->result.error());
      co_return Err(StartupError(std::move(finished->result).error()));
    }
    log::info(kTarget, "Server stopped normally");
  } else {
    log::info(kTarget, "Shutdown signal received, stopping server...");
  }
  log::info(kTarget, "Kelp Server shutdown complete");
  co_return Ok{};
}

int run_main(int argc, char** argv) {
  // Writes to closed sockets or pipes report errors instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  // Parsed before any worker thread exists, since help, version and usage
  // errors end the process right here.
  CommandLineArgs args = parse_command_line(argc, argv);

  // hardware_concurrency may return 0 when the count is unknown; at least one thread is needed, or
  // the spawned coroutine would never run.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::optional<asio::io_context> io;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Used for the normal end and for a failed start. In the latter, io may still be empty and only
  // some threads may exist; those must be joined, since destroying a joinable std::thread
  // terminates the process.
  auto stop = [&] {
    if (io) io->stop();
    for (auto& t : threads) t.join();
    threads.clear();
  };
  try {
    io.emplace(static_cast<int>(workers));
    // Keeps run() from returning while nothing has been spawned yet; without it the threads could
    // finish before async_main_body is posted.
    work.emplace(io->get_executor());
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { io->run(); });
  } catch (const std::exception& e) {
    stop();
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  std::promise<Result<void, StartupError>> done;
  auto finished = done.get_future();
  // Each path through this handler sets the promise exactly once, otherwise the get() below would
  // not receive a result. An exception from the coroutine becomes a PlainError here, because one
  // leaving the handler would escape io->run() and end the process.
  asio::co_spawn(*io, async_main_body(std::move(args)),
                 [&done](std::exception_ptr failure, Result<void, StartupError> result) {
                   if (!failure) {
                     done.set_value(std::move(result));
                     return;
                   }
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     done.set_value(Err(StartupError(PlainError{e.what()})));
                   } catch (...) {
                     done.set_value(Err(StartupError(PlainError{"unknown failure"})));
                   }
                 });
  Result<void, StartupError> result = finished.get();

  // Connections still being served are dropped, not awaited.
  work.reset();
  stop();
  // Comes after the join, since the threads use io by reference. Coroutines still suspended in the
  // context are destroyed with it.
  io.reset();

  if (result) return 0;
  std::string report = "Error: " + startup_error_debug(result.error()) + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

}  // namespace kelp
