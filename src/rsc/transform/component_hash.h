// The hash that names a component's registration global.
#pragma once

#include <string>
#include <string_view>

namespace kelp::rsc {

// SipHash-1-3 with zero keys over the id's bytes and a trailing 0xFF, in
// lower-case hex without leading zeros. Stable across processes.
std::string component_hash(std::string_view component_id);

// "Component_" + component_hash(id).
std::string registration_key(std::string_view component_id);

}  // namespace kelp::rsc
