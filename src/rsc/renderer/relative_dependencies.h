// The application files a component imports by relative path, found under
// the working directory and registered as components of their own before
// the component that imports them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rsc/renderer/rsc_renderer.h"

namespace kelp::rsc {

// The id of the component registered (now or earlier) for the file the
// specifier names; none when it is not a relative import or no file is
// found. Relative imports of that file are registered first, resolved
// against its own directory before the fixed bases. A specifier that leaves
// the working directory is refused with an error.
RendererOp<std::optional<std::string>> register_relative_dependency(
    RscRenderer& renderer, std::string specifier, std::optional<std::filesystem::path> importer_directory);

// The file a relative specifier names, when one exists; none when nothing
// is found; an error when it would leave `working_directory`.
Result<std::optional<std::filesystem::path>, ServerError> find_dependency_file(
    const std::string& specifier, const std::optional<std::filesystem::path>& importer_directory,
    const std::filesystem::path& working_directory);

// src/components/Button.tsx -> components_Button; src/Button.tsx -> Button.
std::string dependency_component_id(const std::filesystem::path& file, const std::filesystem::path& source_root);

}  // namespace kelp::rsc
