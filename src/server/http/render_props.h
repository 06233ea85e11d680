// The render route's "props" query parameter as the renderer takes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelp::http {

// Absent, blank, exactly "{}" or not JSON: no props; otherwise the value
// written back as compact JSON.
std::optional<std::string> normalise_render_props(std::optional<std::string_view> raw);

// The first "props" parameter of a query string ('+' is a space), if any.
std::optional<std::string> props_query_parameter(std::string_view query);

}  // namespace kelp::http
