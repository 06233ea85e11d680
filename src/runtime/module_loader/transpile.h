// The call through which stored TypeScript and JSX module code becomes
// JavaScript; the transpiler plugs in here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelp::runtime {

// (module specifier, source) -> JavaScript, or the transpile error's text.
using TranspileModule = std::function<Result<std::string, std::string>(std::string_view specifier,
                                                                      std::string_view source)>;

// Refuses every text; stands in while no transpiler is installed.
inline Result<std::string, std::string> no_transpiler(std::string_view, std::string_view) {
  return Err(std::string("no transpiler is installed"));
}

}  // namespace kelp::runtime
