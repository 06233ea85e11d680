/*
 * Installs a spdlog default logger whose single sink hands each record to the log output of this
 * namespace. A record first has to pass spdlog's own level check, set in forward_spdlog from the
 * filter's widest bound; the sink then asks enabled() with the exact target before it passes the
 * pieces on.
 */
#include "util/log_bridge.h"

#include <memory>
#include <mutex>
#include <string_view>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "util/log.h"

namespace kelp::log {
namespace {

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;  // err and critical
  }
}

spdlog::level::level_enum to_spdlog(int most_verbose) {
  if (most_verbose >= kLevelOff) return spdlog::level::off;
  // Both scales run trace, debug, info, warn, error from 0 to 4, so 3 becomes warn. Bounds from 5
  // up must be caught above, because 5 is critical in spdlog.
  return static_cast<spdlog::level::level_enum>(most_verbose);  // same order, trace = 0
}

// The output is thread-safe on its own, so the sink takes no lock.
class ForwardingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const Level level = from_spdlog(msg.level);
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!enabled(level, target)) return;
    const std::string_view text(msg.payload.data(), msg.payload.size());
    // A record logged without a source location has a null filename, from which no string_view may
    // be built.
    const std::string_view file = msg.source.filename != nullptr ? msg.source.filename : "";
    detail::write_event(level, target, text, file, static_cast<unsigned>(msg.source.line));
  }
  void flush_() override {}
};

}  // namespace

void forward_spdlog(int most_verbose) {
  auto logger = std::make_shared<spdlog::logger>("kelp", std::make_shared<ForwardingSink>());
  spdlog::set_default_logger(logger);
  // Set after the swap so that the new default logger is among those the level is applied to.
  spdlog::set_level(to_spdlog(most_verbose));
}

}  // namespace kelp::log
