/*
 * Quotes the text as JSON first and then rewrites only the two separators in the result, so the
 * backslashes added here are not escaped again.
 */
#include "util/js_literal.h"

#include "util/json.h"

namespace kelp {

std::string js_string_literal(std::string_view text) {
  std::string quoted;
  json::append_quoted(quoted, text);
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (static_cast<unsigned char>(quoted[i]) == 0xE2 && i + 2 < quoted.size() &&
        static_cast<unsigned char>(quoted[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(quoted[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(quoted[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // The loop's own ++i steps over the third byte.
      i += 2;
      continue;
    }
    out += quoted[i];
  }
  return out;
}

}  // namespace kelp
