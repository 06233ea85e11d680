// Finding the end of a run of string bytes that JSON takes as they are, eight
// bytes at a time: the reader and the writer both spend most of their time
// on such runs.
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

}  // namespace kelp::json
