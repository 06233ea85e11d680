// Loading a ".env" file into the process environment.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kelp {

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// KEY=VALUE lines: blank lines and "#" comments are skipped, "export " is
// allowed before the key, values may be single-quoted (literal), double-
// quoted (\n \r \t \" \\ escapes, may span lines) or bare (trimmed, a " #"
// starts a comment). Errors name the line.
Result<EnvEntries, std::string> parse_dotenv(std::string_view text);

// The first ".env" in `start` or its nearest ancestor that has one.
Result<std::filesystem::path, std::string> find_dotenv(const std::filesystem::path& start);

// Finds ".env" from the working directory, parses it and sets each variable
// the environment does not already have. Nothing is set when parsing fails.
Result<std::filesystem::path, std::string> load_dotenv();

}  // namespace kelp
