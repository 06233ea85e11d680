// Small text helpers.
#pragma once

#include <string>
#include <string_view>

namespace kelp {

// Every occurrence of `from` (left to right, non-overlapping) replaced by `to`.
inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace kelp
