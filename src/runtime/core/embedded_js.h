#pragma once
// JavaScript modules compiled into the executable from js/.

#include <optional>
#include <span>
#include <string_view>

namespace kelp::js {

struct EmbeddedFile {
  std::string_view path;    // relative to js/, e.g. "kelp/kelp.js"
  std::string_view source;
};

std::span<const EmbeddedFile> embedded_files();

inline std::optional<std::string_view> find_embedded(std::string_view path) {
  for (const auto& f : embedded_files())
    if (f.path == path) return f.source;
  return std::nullopt;
}

}  // namespace kelp::js
