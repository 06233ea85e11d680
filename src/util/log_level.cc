/*
 * Translates between levels and their texts by table position, so both tables have to follow the
 * numeric order of Level.
 */
#include "util/log_level.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace kelp::log {

std::string_view level_label(Level level) {
  static constexpr std::array<std::string_view, 5> kLabels = {"TRACE", "DEBUG", " INFO", " WARN",
                                                              "ERROR"};
  // The index is not range-checked; level must be one of the five enumerators.
  return kLabels[static_cast<std::size_t>(level)];
}

std::optional<int> parse_level_word(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The position is the result: "warn" gives 3, and "off" gives 5, which has to stay equal to
  // kLevelOff.
  static constexpr std::array<std::string_view, 6> kWords = {"trace", "debug", "info",
                                                             "warn",  "error", "off"};
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (lower == kWords[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace kelp::log
