// The extension list each generation is built from, until the full list of
// the runtime extensions is in place: the base extension `kelp` and the five
// records of the renderer's JavaScript layer.
#pragma once

#include <vector>

#include "runtime/core/extension.h"

namespace kelp::runtime {

// The renderer layer's five extensions. Their modules are placeholders,
// except that init_rsc_modules installs globalThis.RscModuleManager.
std::vector<Extension> renderer_layer_extensions();

// `kelp`, then the renderer layer. "kelp:streaming" is appended by the host.
std::vector<Extension> default_host_extensions();

}  // namespace kelp::runtime
