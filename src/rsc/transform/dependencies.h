// The application files a component source imports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelp::rsc {

// Specifiers after "import" or "from" in order of appearance, repeats kept:
// relative and absolute paths and specifiers with a "/" (scoped packages,
// subpaths); never those beginning with "react", never bare package names.
std::vector<std::string> extract_dependencies(std::string_view source);

}  // namespace kelp::rsc
