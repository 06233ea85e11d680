/*
 * Decides from the path text alone whether a file is in a package, and finds package folders by
 * probing the disk upwards from the referrer.
 */
#include "runtime/ext/node/package_folders.h"

namespace kelp::runtime::ext::node {

bool InNpmPackageChecker::in_npm_package(const std::filesystem::path& path) const {
  // Whole parts are compared after "..", so "/a/node_modules_old/x" and "/a/node_modules/../b" do
  // not count.
  for (const auto& part : path.lexically_normal()) {
    if (part == "node_modules") return true;
  }
  return false;
}

Result<std::filesystem::path, PackageFolderError> ByonmNpmResolver::resolve_package_folder(
    std::string_view name, const std::filesystem::path& referrer) const {
  for (auto dir = referrer.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    // From "/p/node_modules/a/i.js", package "b" is tried in "/p/node_modules/a/node_modules",
    // "/p/node_modules", then "/node_modules"; this test skips "/p/node_modules/node_modules".
    if (dir.filename() != "node_modules") {
      auto candidate = dir / "node_modules" / name;
      if (fs_.is_dir(candidate)) return candidate;
    }
    // The parent of "/" is "/" itself, so an absolute path would otherwise loop forever.
    if (dir == dir.parent_path()) break;
  }
  if (root_ && fs_.is_dir(*root_ / name)) return *root_ / name;
  return Err(PackageFolderError{"Could not find package '" + std::string(name) + "' from referrer '" +
                                referrer.string() + "'."});
}

std::string NpmPackageFolderResolverImpl::debug_text() const {
  return "NpmPackageFolderResolverImpl { byonm: ByonmNpmResolver, base_dir: " +
         (base_dir_ ? "Some(\"" + base_dir_->string() + "\")" : std::string("None")) +
         ", pjson: PackageJsonResolver, resolution_cache: " + resolution_cache_->debug_text() + " }";
}

}  // namespace kelp::runtime::ext::node
