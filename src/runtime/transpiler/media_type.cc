/*
 * Maps a module name to its media type using only the text after the last slash and last dot, and
 * turns a type back into a printable name for messages; the source itself is not consulted.
 */
#include "runtime/transpiler/media_type.h"

#include <array>
#include <string>

namespace kelp::runtime::transpiler {

std::string_view media_type_name(MediaType type) {
  // Indexed by the enumerator's value, so the order here must match MediaType exactly; an entry
  // added to one belongs at the same place in the other.
  static constexpr std::array<std::string_view, 18> kNames = {
      "JavaScript", "Jsx", "Mjs", "Cjs", "TypeScript", "Mts", "Cts", "Dts", "Dmts", "Dcts", "Tsx",
      "Css", "Json", "Html", "Sql", "Wasm", "SourceMap", "Unknown"};
  return kNames[static_cast<std::size_t>(type)];
}

MediaType media_type_of(std::string_view name) {
  if (name.starts_with("node:")) return MediaType::TypeScript;
  const auto slash = name.find_last_of("/\\");
  const auto file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos) return MediaType::Unknown;
  std::string ext(file.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // For "types.d.ts" the searched part is "types.d.", which contains ".d."; "a.d.css.ts" matches
  // too, while "d.ts" does not.
  const bool declaration = file.substr(0, dot + 1).find(".d.") != std::string_view::npos;
  if (ext == "js") return MediaType::JavaScript;
  if (ext == "mjs") return MediaType::Mjs;
  if (ext == "cjs") return MediaType::Cjs;
  if (ext == "jsx") return MediaType::Jsx;
  if (ext == "ts") return declaration ? MediaType::Dts : MediaType::TypeScript;
  if (ext == "mts") return declaration ? MediaType::Dmts : MediaType::Mts;
  if (ext == "cts") return declaration ? MediaType::Dcts : MediaType::Cts;
  if (ext == "tsx") return MediaType::Tsx;
  if (ext == "css") return MediaType::Css;
  if (ext == "json") return MediaType::Json;
  if (ext == "wasm") return MediaType::Wasm;
  if (ext == "map") return MediaType::SourceMap;
  return MediaType::Unknown;
}

}  // namespace kelp::runtime::transpiler
