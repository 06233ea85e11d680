// Component ids are data: at entry refuse only what no component can carry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelp::http {

inline constexpr std::size_t kMaxComponentIdBytes = 1024;

// Why `id` can name no component (empty, over 1,024 bytes, invalid UTF-8, a
// control character), or nothing when it is acceptable. Path separators,
// "#" and "." are fine: file paths and client references use them.
std::optional<std::string> component_id_problem(std::string_view id);

}  // namespace kelp::http
