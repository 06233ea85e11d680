// Whole files read as text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelp {

// The file's bytes when it can be read and they are well-formed UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace kelp
