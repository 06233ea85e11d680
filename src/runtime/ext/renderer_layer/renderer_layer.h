// The renderer layer's five extensions: promise manager, module registry,
// server functions, React shim and renderer, whose JavaScript is compiled in
// from js/. None has ops or op state.
#pragma once

#include <vector>

#include "runtime/core/extension.h"

namespace kelp::runtime {

std::vector<Extension> renderer_layer_extensions();

}  // namespace kelp::runtime
