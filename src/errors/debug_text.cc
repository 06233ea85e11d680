/*
 * Writes a text in quoted, escaped form by walking its UTF-8 sequences: each is measured, decoded
 * to a code point, then copied or escaped.
 */
#include "errors/debug_text.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace kelp {

namespace {

// Checks nothing itself: len must be the non-zero length of a well-formed sequence at i. For the
// bytes C3 A9 it computes (0x03 << 6) | 0x29 = 0xE9.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8::sequence_length(text, i);
    // Advancing by one byte gives each ill-formed byte its own escape and keeps the loop moving.
    if (len == 0) {
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    const char32_t cp = decode(text, i, len);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace kelp
