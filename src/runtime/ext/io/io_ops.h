// Standard input, output and error for page JavaScript.
#pragma once

#include <optional>
#include <vector>

#include "runtime/core/extension.h"
#include "runtime/ext/options/extension_options.h"

namespace kelp::runtime::ext {

std::vector<OpDecl> io_ops();

// "kelp_io": io.js and the I/O ops; with `stdio`, a copy of it (file handles
// duplicated) in the op state.
Extension io_extension(std::optional<Stdio> stdio);

}  // namespace kelp::runtime::ext
