// Outside text placed into generated JavaScript.
#pragma once

#include <string>
#include <string_view>

namespace kelp {

// A JSON string literal with U+2028 and U+2029 escaped as well, so it reads
// back as the same text anywhere in JavaScript source, comments included.
std::string js_string_literal(std::string_view text);

}  // namespace kelp
