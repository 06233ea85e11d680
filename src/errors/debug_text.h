// Quoted, escaped form of a text as shown in error debug output.
#pragma once

#include <string>
#include <string_view>

namespace kelp {

// Encloses `text` in double quotes. Escapes: \" \\ \t \r \n \0; any other
// control, unprintable or combining character as \u{hex}. Everything else,
// non-ASCII letters included, stays as it is. Ill-formed UTF-8 bytes show as
// \u{fffd}.
std::string debug_quote(std::string_view text);

// True for code points shown escaped: controls, format characters, unassigned,
// private use, separators other than the space, and characters that extend
// the preceding one.
bool needs_unicode_escape(char32_t cp);

}  // namespace kelp
