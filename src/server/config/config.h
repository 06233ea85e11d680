// The server's one configuration record, its defaults and derived addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelp {

enum class ServerMode : std::uint8_t { Development, Production };

// "development" or "production".
std::string_view to_string(ServerMode mode);
inline std::ostream& operator<<(std::ostream& os, ServerMode m) { return os << to_string(m); }

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3000;
  std::optional<std::string> origin;
  bool enable_logging = true;
  std::uint64_t timeout_seconds = 30;

  bool operator==(const ServerConfig&) const = default;
};

struct ViteConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3001;
  bool enable_hmr_proxy = true;
  std::string ws_protocol = "vite-hmr";

  bool operator==(const ViteConfig&) const = default;
};

struct StaticConfig {
  std::filesystem::path dev_public_dir = "public";
  std::filesystem::path prod_public_dir = "dist";
  bool enable_directory_listing = false;
  std::string cache_control = "public, max-age=31536000";

  bool operator==(const StaticConfig&) const = default;
};

struct RscConfig {
  bool enable_ssr = true;
  bool enable_streaming = true;
  std::size_t component_cache_size = 2000;
  std::uint64_t render_timeout_ms = 8000;
  std::uint64_t script_execution_timeout_ms = 3000;
  bool enable_hot_reload = true;

  bool operator==(const RscConfig&) const = default;
};

// Plain value: copies are deep. Invariants (ports, host) are checked by
// validate_config, not here.
struct Config {
  ServerMode mode = ServerMode::Development;
  ServerConfig server;
  ViteConfig vite;
  StaticConfig static_files;
  RscConfig rsc;

  bool operator==(const Config&) const = default;
};

ViteConfig default_vite_config();
StaticConfig default_static_config();

// Used when the environment cannot be read: defaults, the given mode, the
// Vite host/port derived from the server's, hot reload only in development.
Config config_for_mode(ServerMode mode);

// The public directory the mode serves from.
const std::filesystem::path& public_dir(const Config& config);

// "host:port"; an IPv6 literal host is bracketed ("[::1]:3000") so the text
// parses back as an endpoint.
std::string server_address(const Config& config);
std::string vite_address(const Config& config);

// Joins a host and a port the same way.
std::string join_host_port(std::string_view host, std::uint16_t port);

}  // namespace kelp

template <>
struct fmt::formatter<kelp::ServerMode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(kelp::ServerMode m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kelp::to_string(m), ctx);
  }
};
