// The renderer layer's five extensions, second in the extension list:
// promise manager, module registry, server functions, React shim and
// renderer, whose JavaScript is compiled in from js/. None has ops or op
// state.
#pragma once

#include <vector>

#include "runtime/core/extension.h"

namespace kelp::runtime::ext {

std::vector<Extension> renderer_layer_extensions();

}  // namespace kelp::runtime::ext
