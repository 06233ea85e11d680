// File-system paths as "file:" URL texts and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelp::runtime {

// "file://" + the absolute path, with '%', '?' and '#' escaped so that the
// URL names exactly this path; other characters are left to URL parsing.
std::string file_url_text(std::string_view absolute_path);

// The percent-decoded path of a "file:" URL text (query and fragment cut).
std::optional<std::string> file_url_path(std::string_view url);

}  // namespace kelp::runtime
