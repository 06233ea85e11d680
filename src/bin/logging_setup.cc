/*
 * Turns the verbosity flags and two environment variables into log settings and installs them for
 * the whole process. init_logging reads the environment and passes the values on; log_settings
 * works from its arguments alone, so the choice of filter and style is separate from the global
 * installation.
 */
#include "bin/logging_setup.h"

#include <cstdlib>

#include "util/log_bridge.h"
#include "util/utf8.h"

namespace kelp {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string default_log_directive(bool verbose, bool quiet) {
  if (verbose) return "kelp=debug";
  if (quiet) return "kelp=warn";
  return "kelp=info";
}

Result<log::Settings, ServerError> log_settings(bool verbose, bool quiet,
                                                const std::optional<std::string>& kelp_log,
                                                const std::optional<std::string>& no_color) {
  std::optional<log::Filter> filter;
  if (kelp_log && utf8::is_valid(*kelp_log)) {
    if (auto parsed = log::Filter::parse(*kelp_log)) filter = std::move(parsed.value());
  }
  // Reached when KELP_LOG gave no usable filter. A usable one replaces the flags' directive
  // completely, though verbose still turns on show_source below.
  if (!filter) {
    auto parsed = log::Filter::parse(default_log_directive(verbose, quiet));
    if (!parsed) {
      return Err(ServerError::internal("Failed to create log filter: " + parsed.error()));
    }
    filter = std::move(parsed.value());
  }
  // An empty NO_COLOR leaves colour on, while "0" turns it off, since only emptiness and UTF-8
  // validity are tested.
  log::Settings settings{std::move(*filter), {}};
  // A value that is not UTF-8 counts as unset; terminals play no part.
  settings.style.color = !(no_color && !no_color->empty() && utf8::is_valid(*no_color));
  settings.style.show_source = verbose;
  return settings;
}

Result<void, ServerError> init_logging(const CommandLineArgs& args) {
  auto settings = log_settings(args.verbose, args.quiet, env("KELP_LOG"), env("NO_COLOR"));
  if (!settings) return Err(std::move(settings).error());
  // Must be read before the settings are moved into install; the spdlog forwarding needs the level
  // afterwards.
  const int most_verbose = settings->filter.most_verbose();
  log::install(std::move(settings.value()));
  log::forward_spdlog(most_verbose);
  return {};
}

}  // namespace kelp
