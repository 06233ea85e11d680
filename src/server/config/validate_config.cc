/*
 * Checks a finished configuration: port and host rules come first and the first breach is returned
 * as an error, while a missing public directory only produces log lines.
 */
#include "server/config/validate_config.h"

#include <system_error>

#include "util/log.h"

namespace kelp {

std::vector<std::string> config_warnings(const Config& config) {
  const auto& dir = public_dir(config);
  // The error-code overload reports failures without throwing; a lookup that sets an error counts
  // as missing too.
  std::error_code ec;
  // Anything the file system can report on counts as present, a file included.
  if (std::filesystem::status(dir, ec).type() != std::filesystem::file_type::not_found && !ec) {
    return {};
  }
  return {"Public directory does not exist: " + dir.string(),
          "Static files will not be served correctly"};
}

Result<void, ServerError> validate_config(const Config& config) {
  if (config.server.port == 0) return Err(ServerError::internal("Server port cannot be 0"));
  if (config.vite.port == 0) return Err(ServerError::internal("Vite port cannot be 0"));
  if (config.server.port == config.vite.port) {
    return Err(ServerError::internal("Server and Vite ports cannot be the same"));
  }
  if (config.server.host.empty()) return Err(ServerError::internal("Server host cannot be empty"));

  // Reached only after the rules above hold, so a rejected configuration logs nothing here.
  for (const auto& line : config_warnings(config)) log::warn("kelp", "{}", line);
  log::info("kelp", "Configuration validation passed");
  return {};
}

}  // namespace kelp
