// The error value of the two configuration loaders (file and environment).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kelp {

class ConfigError {
 public:
  enum class Kind : std::uint8_t {
    InvalidMode,
    InvalidPort,
    InvalidVitePort,
    InvalidTimeout,
    ReadFile,   // payload: the I/O error's text
    ParseToml,  // payload: the TOML reader's error text, position included
  };

  ConfigError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  static ConfigError invalid_mode(std::string v) { return {Kind::InvalidMode, std::move(v)}; }
  static ConfigError invalid_port(std::string v) { return {Kind::InvalidPort, std::move(v)}; }
  static ConfigError invalid_vite_port(std::string v) { return {Kind::InvalidVitePort, std::move(v)}; }
  static ConfigError invalid_timeout(std::string v) { return {Kind::InvalidTimeout, std::move(v)}; }
  static ConfigError read_file(std::string io_error) { return {Kind::ReadFile, std::move(io_error)}; }
  static ConfigError parse_toml(std::string toml_error) { return {Kind::ParseToml, std::move(toml_error)}; }

  Kind kind() const { return kind_; }
  // The rejected value exactly as found, or the embedded error's text.
  const std::string& payload() const { return payload_; }

  // e.g. "Invalid port: 70000", "Failed to read config file: ...".
  std::string display() const;

 private:
  Kind kind_;
  std::string payload_;
};

inline std::ostream& operator<<(std::ostream& os, const ConfigError& e) { return os << e.display(); }

}  // namespace kelp

template <>
struct fmt::formatter<kelp::ConfigError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kelp::ConfigError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
