// Log levels and their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelp::log {

// Ordered from most to least verbose; a filter admits its level and above.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Filter bound meaning "admit nothing".
inline constexpr int kLevelOff = 5;

// Five-character label of a log line: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_label(Level level);

// Lower-case level word ("trace" .. "error"); "off" maps to kLevelOff.
// Case-insensitive; nullopt for anything else.
std::optional<int> parse_level_word(std::string_view word);

}  // namespace kelp::log
