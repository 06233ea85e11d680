// Reading the configuration from a TOML document.
#pragma once

#include <filesystem>
#include <string_view>

#include "server/config/config.h"
#include "errors/config_error.h"
#include "util/result.h"

namespace kelp {

// Reads the whole file (UTF-8) and parses it; ReadFile when it cannot be read.
Result<Config, ConfigError> load_config_file(const std::filesystem::path& path);

// Every key is required except server.origin; unknown keys are skipped.
// Problems come back as ParseToml with their position in the text.
Result<Config, ConfigError> parse_config_toml(std::string_view text);

}  // namespace kelp
