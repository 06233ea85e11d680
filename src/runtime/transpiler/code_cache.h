// V8's code cache for the transpiler bundle, made at build time after a
// warm-up, so the functions a transform needs start compiled.
#pragma once

#include <span>

namespace kelp::runtime::transpiler {

// Empty when the build made none.
std::span<const unsigned char> bundle_code_cache();

}  // namespace kelp::runtime::transpiler
