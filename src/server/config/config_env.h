// Reading the configuration from KELP_* environment variables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/config/config.h"
#include "errors/config_error.h"
#include "util/result.h"

namespace kelp {

// Looks a variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The default Config changed by the KELP_* variables of the process
// environment; the first rejected value is returned as its error.
Result<Config, ConfigError> config_from_env();
// Same, reading variables through `lookup` (used by tests).
Result<Config, ConfigError> config_from_env(const EnvLookup& lookup);

// An optional "+" then one or more decimal digits, fitting the type.
std::optional<std::uint16_t> parse_env_port(std::string_view text);
std::optional<std::uint64_t> parse_env_u64(std::string_view text);

}  // namespace kelp
