// The form of an element key made for an element without one, quoted:
// "element-<13-digit milliseconds>-<nine base-36 digits>".
#pragma once

#include <string>
#include <string_view>

namespace kelp::wire::testing {

inline bool is_made_key(std::string_view quoted) {
  constexpr std::string_view head = "\"element-";
  if (quoted.size() != head.size() + 13 + 1 + 9 + 1 || !quoted.starts_with(head) || quoted.back() != '"') return false;
  for (std::size_t i = 0; i < 13; ++i)
    if (quoted[head.size() + i] < '0' || quoted[head.size() + i] > '9') return false;
  if (quoted[head.size() + 13] != '-') return false;
  for (std::size_t i = head.size() + 14; i + 1 < quoted.size(); ++i) {
    const char c = quoted[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// `text` with each made key replaced by K; the keys replaced go to `made`.
template <class Set>
std::string mask_made_keys(std::string_view text, Set& made) {
  std::string out;
  constexpr std::size_t kSize = 33;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 9, "\"element-") == 0 && is_made_key(text.substr(i, kSize))) {
      made.insert(std::string(text.substr(i, kSize)));
      out += 'K';
      i += kSize;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace kelp::wire::testing
