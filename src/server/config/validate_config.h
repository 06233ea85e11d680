// Checks the final configuration before the server is built.
#pragma once

#include <string>
#include <vector>

#include "server/config/config.h"
#include "errors/server_error.h"
#include "util/result.h"

namespace kelp {

// Rejects zero or equal ports and an empty server host (Internal errors);
// warns, without failing, when the mode's public directory is missing.
Result<void, ServerError> validate_config(const Config& config);

// The warning lines validate_config logs for this configuration.
std::vector<std::string> config_warnings(const Config& config);

}  // namespace kelp
