/*
 * Forms a configuration error's display text from a prefix chosen by its kind and the payload, so
 * InvalidTimeout with "abc" gives "Invalid timeout: abc".
 */
#include "errors/config_error.h"

namespace kelp {

std::string ConfigError::display() const {
  std::string_view prefix;
  // A kind without a case here would leave the prefix empty and show the payload alone.
  switch (kind_) {
    case Kind::InvalidMode: prefix = "Invalid mode: "; break;
    case Kind::InvalidPort: prefix = "Invalid port: "; break;
    case Kind::InvalidVitePort: prefix = "Invalid Vite port: "; break;
    case Kind::InvalidTimeout: prefix = "Invalid timeout: "; break;
    case Kind::ReadFile: prefix = "Failed to read config file: "; break;
    case Kind::ParseToml: prefix = "Failed to parse TOML: "; break;
  }
  std::string out(prefix);
  out += payload_;
  return out;
}

}  // namespace kelp
