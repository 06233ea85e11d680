// The media type of a module, from its name.
#pragma once

#include <string_view>

namespace kelp::runtime::transpiler {

enum class MediaType {
  JavaScript, Jsx, Mjs, Cjs, TypeScript, Mts, Cts, Dts, Dmts, Dcts, Tsx,
  Css, Json, Html, Sql, Wasm, SourceMap, Unknown,
};

std::string_view media_type_name(MediaType type);

// "node:" names are TypeScript; otherwise the file name's extension decides,
// compared in lower case ("types.d.ts" is a declaration file). A query or
// fragment after the extension makes the type Unknown.
MediaType media_type_of(std::string_view name);

}  // namespace kelp::runtime::transpiler
