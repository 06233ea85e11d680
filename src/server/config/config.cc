/*
 * Derives values from the configuration record: per-mode defaults, the public directory and
 * printable addresses. Both address functions go through join_host_port, so server and Vite
 * endpoints are written alike.
 */
#include "server/config/config.h"

#include <fmt/format.h>

namespace kelp {

std::string_view to_string(ServerMode mode) {
  return mode == ServerMode::Production ? "production" : "development";
}

ViteConfig default_vite_config() { return ViteConfig{}; }

StaticConfig default_static_config() { return StaticConfig{}; }

Config config_for_mode(ServerMode mode) {
  Config config;
  config.mode = mode;
  config.vite.host = config.server.host;
  // The sum is computed as int and narrowed back: 3000 gives 3001, and 65535 would wrap to 0.
  config.vite.port = static_cast<std::uint16_t>(config.server.port + 1);
  config.rsc.enable_hot_reload = mode == ServerMode::Development;
  return config;
}

const std::filesystem::path& public_dir(const Config& config) {
  return config.mode == ServerMode::Production ? config.static_files.prod_public_dir
                                               : config.static_files.dev_public_dir;
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
  // Only an unbracketed IPv6 literal contains a colon.
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  // "::1" with 3000 becomes "[::1]:3000"; "[::1]" keeps its own brackets, and "localhost" gets
  // none.
  return bracket ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::string server_address(const Config& config) {
  return join_host_port(config.server.host, config.server.port);
}

std::string vite_address(const Config& config) {
  return join_host_port(config.vite.host, config.vite.port);
}

}  // namespace kelp
