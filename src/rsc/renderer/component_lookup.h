// From the id a client asks for to the id of a registered component,
// registering it from its source file in development.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rsc/renderer/rsc_renderer.h"

namespace kelp::rsc {

// The id, the part before "#", the last path segment, the id without a
// source extension; repeats removed.
std::vector<std::string> component_id_candidates(std::string_view requested_id);

// Reads the component's source from the first of the fixed source
// directories that has it and registers it (on a copy of the renderer).
RendererOp<void> load_component_source(RscRenderer& renderer, std::string component_id);

}  // namespace kelp::rsc
