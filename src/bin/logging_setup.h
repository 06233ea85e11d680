// Installing the log output from the command-line verbosity and the environment.
#pragma once

#include <optional>
#include <string>

#include "bin/cli.h"
#include "errors/server_error.h"
#include "util/log.h"
#include "util/result.h"

namespace kelp {

// "kelp=debug" (verbose wins), "kelp=warn" (quiet) or "kelp=info".
std::string default_log_directive(bool verbose, bool quiet);

// Settings from the flags and the values of KELP_LOG and NO_COLOR (nullopt
// when unset). A KELP_LOG that is not UTF-8 or does not parse is ignored.
Result<log::Settings, ServerError> log_settings(bool verbose, bool quiet,
                                                const std::optional<std::string>& kelp_log,
                                                const std::optional<std::string>& no_color);

// Installs the process-wide log output; called once at start-up.
Result<void, ServerError> init_logging(const CommandLineArgs& args);

}  // namespace kelp
