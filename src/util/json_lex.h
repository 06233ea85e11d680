// The lexical pieces of JSON shared by the parser, the tape index and the
// writer. Runs of string bytes that JSON takes as they are are found eight
// bytes at a time: reading and writing spend most of their time on them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelp::json {

// True for printable ASCII other than '"' and '\\'.
inline bool is_plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

// Index of the first byte at or after `i` that is not plain, or s.size().
inline std::size_t skip_plain(std::string_view s, std::size_t i) {
  static_assert(std::endian::native == std::endian::little);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  while (s.size() - i >= 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    const std::uint64_t quote = x ^ (kOnes * '"');
    const std::uint64_t backslash = x ^ (kOnes * '\\');
    // Borrows only run upwards from a flagged byte, so the lowest flag is exact.
    const std::uint64_t flags = (((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) |
                                 ((backslash - kOnes) & ~backslash) | x) &
                                kHighs;
    if (flags) return i + static_cast<std::size_t>(std::countr_zero(flags) / 8);
    i += 8;
  }
  while (i < s.size() && is_plain(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Index of the first byte at or after `i` that is not JSON white space.
inline std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of four hex digits at `at`; -1 when they are not there.
inline int read_hex4(std::string_view s, std::size_t at) {
  if (s.size() < at || s.size() - at < 4) return -1;
  int v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = s[at + i];
    const int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A number token by the JSON grammar, from `pos` (at '-' or a digit).
struct NumberToken {
  bool ok = false;
  std::size_t end = 0;  // after the token; where it went wrong when not ok
  bool negative = false;
  bool integral = true;
  std::size_t whole_digits = 0;
};

inline NumberToken scan_number(std::string_view s, std::size_t pos) {
  NumberToken t;
  t.negative = pos < s.size() && s[pos] == '-';
  if (t.negative) ++pos;
  auto digits = [&] {
    const std::size_t from = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    return pos - from;
  };
  auto stop = [&](bool ok) {
    t.ok = ok;
    t.end = pos;
    return t;
  };
  if (pos < s.size() && s[pos] == '0') {
    ++pos;
    t.whole_digits = 1;
  } else if ((t.whole_digits = digits()) == 0) {
    return stop(false);
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    t.integral = false;
    if (digits() == 0) return stop(false);
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    t.integral = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (digits() == 0) return stop(false);
  }
  return stop(true);
}

}  // namespace kelp::json
