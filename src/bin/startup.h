// The start-up sequence: configuration, server construction, and running
// until a stop request.
#pragma once

#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "bin/cli.h"
#include "server/config/config.h"
#include "errors/server_error.h"
#include "server/server.h"
#include "util/result.h"

namespace kelp {

// A failure that is not a ServerError (only the TLS set-up has one).
struct PlainError {
  std::string text;
};

using StartupError = std::variant<ServerError, PlainError>;

// The form written after "Error: " when the process fails.
std::string startup_error_debug(const StartupError& error);

// Mode, configuration source, command-line overrides; the result still
// needs validation.
Result<Config, ServerError> build_config(const CommandLineArgs& args);

// Ends when SIGINT or SIGTERM arrives (at once when they cannot be caught).
boost::asio::awaitable<void> shutdown_signal();

struct ServerFinished {
  Result<void, ServerError> result;
};
struct ShutdownRequested {};
using RaceOutcome = std::variant<ServerFinished, ShutdownRequested>;

// Serves `server` until it ends or a stop request arrives; the loser is cancelled.
boost::asio::awaitable<RaceOutcome> run_until_shutdown(Server server);

// Everything after the command line, run on the scheduler.
boost::asio::awaitable<Result<void, StartupError>> async_main_body(CommandLineArgs args);

// The process entry: returns the exit status.
int run_main(int argc, char** argv);

}  // namespace kelp
