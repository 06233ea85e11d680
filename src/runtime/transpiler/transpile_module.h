// Transpiling a loaded module's TypeScript or JSX by its media type.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelp::runtime {

struct TranspiledModule {
  std::string code;
  std::optional<std::string> source_map;  // always absent: maps are off
};

// How the failure reaches JavaScript: a class name and a message.
struct TranspileError {
  enum class Kind { Parse, Transpile, InvalidInput };
  Kind kind;
  std::string class_name;  // "Error", or "TypeError" for invalid input
  std::string message;
};

// JavaScript and Mjs come back unchanged; Jsx, TypeScript and Tsx are
// transpiled with the classic JSX runtime; every other type is refused.
Result<TranspiledModule, TranspileError> transpile_module(std::string_view name, std::string_view source);

// transpile_module as the loader takes it: the code, or the error's text.
Result<std::string, std::string> transpile_module_text(std::string_view name, std::string_view source);

// The runtime core's hook for extension module sources: the name must be an
// absolute URL; the answer is the module's JavaScript or a message.
std::function<Result<std::string, std::string>(std::string_view name, std::string_view source)>
extension_source_hook();

}  // namespace kelp::runtime
