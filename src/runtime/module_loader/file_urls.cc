#include "runtime/module_loader/file_urls.h"

#include "util/whatwg_url.h"

namespace kelp::runtime {

std::string file_url_text(std::string_view absolute_path) {
  std::string out = "file://";
  for (char c : absolute_path) {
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
  const std::string encoded = url.value().pathname();
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    if (encoded[i] == '%' && i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 && hex(encoded[i + 2]) >= 0) {
      out += static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2]));
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

}  // namespace kelp::runtime
