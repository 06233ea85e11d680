// Text placed into HTML, in element content or in quoted attribute values.
#pragma once

#include <string>
#include <string_view>

namespace kelp {

// & < > " ' written as &amp; &lt; &gt; &quot; &#39;; nothing else changes.
std::string html_escape(std::string_view text);

}  // namespace kelp
