/*
 * Builds a Config by laying environment variables over the defaults. Variables are read through a
 * lookup function, so the same logic works on the real environment or on any other source of names
 * and values. The first value that does not parse ends the work with an error carrying its text.
 * The order of reads matters for the Vite port, which is first derived from the server's and then
 * overridden.
 */
#include "server/config/config_env.h"

#include <cstdlib>
#include <limits>

#include "util/utf8.h"

namespace kelp {

namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // One plus sign is accepted, so "+80" is 80; "++80" fails at the second sign, and "+" alone is
  // empty and refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never overflows or passes max. With max 65535 and value
    // 6553, digit 5 is allowed since (65535 - 5) / 10 is 6553, but digit 6 gives 6552 and is
    // refused. It needs max to be at least 9, or the subtraction would wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ASCII folding suffices: no non-ASCII character lower-cases to a letter of
// the four accepted words, so full Unicode folding would accept nothing more.
std::optional<ServerMode> parse_env_mode(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "dev" || lower == "development") return ServerMode::Development;
  if (lower == "prod" || lower == "production") return ServerMode::Production;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> parse_env_port(std::string_view text) {
  // The maximum makes the narrowing below lossless. Port 0 is accepted.
  auto v = parse_unsigned(text, std::numeric_limits<std::uint16_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint64_t> parse_env_u64(std::string_view text) {
  return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

Result<Config, ConfigError> config_from_env(const EnvLookup& lookup) {
  // Unset and non-UTF-8 values are both ignored.
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    auto v = lookup(name);
    if (v && !utf8::is_valid(*v)) return std::nullopt;
    return v;
  };

  Config config;
  if (auto v = get("KELP_MODE")) {
    auto mode = parse_env_mode(*v);
    if (!mode) return Err(ConfigError::invalid_mode(*v));
    config.mode = *mode;
  }
  if (auto v = get("KELP_HOST")) {
    config.server.host = *v;
    // The Vite host follows the server's; no separate variable is read for it.
    config.vite.host = *v;
  }
  if (auto v = get("KELP_PORT")) {
    auto port = parse_env_port(*v);
    if (!port) return Err(ConfigError::invalid_port(*v));
    config.server.port = *port;
    config.vite.port = static_cast<std::uint16_t>(*port + 1);  // 65535 wraps to 0
  }
  if (auto v = get("KELP_ORIGIN")) config.server.origin = *v;
  // Read after KELP_PORT so that an explicit Vite port wins: KELP_PORT=4000 alone gives 4001, and
  // adding KELP_VITE_PORT=5000 gives 5000.
  if (auto v = get("KELP_VITE_PORT")) {
    auto port = parse_env_port(*v);
    if (!port) return Err(ConfigError::invalid_vite_port(*v));
    config.vite.port = *port;
  }
  if (auto v = get("KELP_PUBLIC_DIR")) config.static_files.dev_public_dir = *v;
  if (auto v = get("KELP_DIST_DIR")) config.static_files.prod_public_dir = *v;
  if (auto v = get("KELP_SCRIPT_EXECUTION_TIMEOUT_MS")) {
    auto ms = parse_env_u64(*v);
    if (!ms) return Err(ConfigError::invalid_timeout(*v));
    config.rsc.script_execution_timeout_ms = *ms;
  }
  return config;
}

Result<Config, ConfigError> config_from_env() {
  return config_from_env([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a zero-terminated name, which a string_view does not promise, hence the
    // temporary string.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because later changes to the environment may invalidate the pointer.
    return std::string(v);
  });
}

}  // namespace kelp
