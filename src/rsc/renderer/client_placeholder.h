// The HTML that a render of a client component answers: a placeholder the
// browser hydrates, carrying the component's RSC payload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wire/rsc_tree.h"

namespace kelp::rsc {

// The props of a client reference: the text parsed as a JSON object, or
// nothing when it is absent, blank, not JSON or not an object.
std::optional<wire::PropsMap> client_reference_props(const std::optional<std::string>& props);

// Seven lines joined by "\n"; the id and the payload are HTML-escaped
// wherever they appear, since the payload carries the request's props.
std::string client_reference_placeholder(std::string_view component_id, std::string_view payload);

}  // namespace kelp::rsc
