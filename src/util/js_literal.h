// Text placed into generated JavaScript as a string literal.
#pragma once

#include <string>
#include <string_view>

namespace kelp {

// A double-quoted JSON string literal that is also a valid JavaScript
// literal: U+2028 and U+2029 are escaped as well.
std::string js_string_literal(std::string_view text);

}  // namespace kelp
