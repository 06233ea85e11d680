// The renderer layer's five extensions, second in the extension list.
#pragma once

#include <vector>

#include "runtime/core/extension.h"

namespace kelp::runtime::ext {

// Their modules are placeholders, except that init_rsc_modules installs
// globalThis.RscModuleManager.
std::vector<Extension> renderer_layer_extensions();

}  // namespace kelp::runtime::ext
