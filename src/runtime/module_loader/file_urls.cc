/*
 * Converts by escaping three characters one way, and by parsing and percent-decoding the other.
 */
#include "runtime/module_loader/file_urls.h"

#include "util/whatwg_url.h"

namespace kelp::runtime {

std::string file_url_text(std::string_view absolute_path) {
  std::string out = "file://";
  for (char c : absolute_path) {
    // Escaping '%' itself keeps the round trip exact: "a%20b" becomes "a%2520b" and decodes to
    // "a%20b".
    if (c == '%') out += "%25";
    else if (c == '?') out += "%3F";
    else if (c == '#') out += "%23";
    else out += c;
  }
  return out;
}

std::optional<std::string> file_url_path(std::string_view text) {
  auto url = url::parse(text);
  if (!url || url.value().scheme != "file") return std::nullopt;
  return url::percent_decode(url.value().pathname());
}

}  // namespace kelp::runtime
