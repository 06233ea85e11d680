// URL parsing and serialisation by the WHATWG rules (no base URL), agreeing
// byte for byte with the `URL` global of the runtime's JavaScript layer, so
// texts made here match the URLs that JavaScript sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelp::url {

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username, password;
  std::optional<std::string> host;  // serialised host; "" for file URLs
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::vector<std::string> path;  // one element holding the whole path when opaque
  std::optional<std::string> query, fragment;

  std::string href() const;
  std::string pathname() const;
};

// Fails with the reason, such as "relative URL without a base".
Result<Url, std::string> parse(std::string_view input);

// `text` with every %XX escape replaced by its byte.
std::string percent_decode(std::string_view text);

// The serialised form of `input`, or the reason it is no URL.
Result<std::string, std::string> normalize(std::string_view input);

}  // namespace kelp::url
