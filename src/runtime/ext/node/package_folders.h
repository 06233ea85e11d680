// Finding package folders for packages used in place: the project's own
// node_modules folders, never a package cache of our own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/ext/node/package_json.h"
#include "runtime/ext/node/resolution_cache.h"

namespace kelp::runtime::ext::node {

// Whether a path lies inside an npm package; for packages used in place
// that is "below a node_modules folder". Carries no cache location.
class InNpmPackageChecker {
 public:
  bool in_npm_package(const std::filesystem::path& path) const;
};

struct PackageFolderError {
  std::string message;
};

// Looks a package up by name in the node_modules folders above the referrer,
// then in the root folder.
class ByonmNpmResolver {
 public:
  ByonmNpmResolver(std::optional<std::filesystem::path> root_node_modules_dir,
                   std::shared_ptr<PackageJsonResolver> pjson, ResolutionFs fs)
      : root_(std::move(root_node_modules_dir)), pjson_(std::move(pjson)), fs_(std::move(fs)) {}

  Result<std::filesystem::path, PackageFolderError> resolve_package_folder(std::string_view name,
                                                                           const std::filesystem::path& referrer) const;
  const std::optional<std::filesystem::path>& root_node_modules_dir() const { return root_; }

 private:
  std::optional<std::filesystem::path> root_;
  std::shared_ptr<PackageJsonResolver> pjson_;
  ResolutionFs fs_;
};

class NpmPackageFolderResolverImpl {
 public:
  NpmPackageFolderResolverImpl(ByonmNpmResolver byonm, std::optional<std::filesystem::path> base_dir,
                               std::shared_ptr<PackageJsonResolver> pjson,
                               std::shared_ptr<NodeResolutionCacheImpl> resolution_cache)
      : byonm_(std::move(byonm)),
        base_dir_(std::move(base_dir)),
        pjson_(std::move(pjson)),
        resolution_cache_(std::move(resolution_cache)) {}

  Result<std::filesystem::path, PackageFolderError> resolve_package_folder(
      std::string_view name, const std::filesystem::path& referrer) const {
    return byonm_.resolve_package_folder(name, referrer);
  }

  const std::optional<std::filesystem::path>& base_dir() const { return base_dir_; }
  const std::shared_ptr<PackageJsonResolver>& pjson() const { return pjson_; }
  const std::shared_ptr<NodeResolutionCacheImpl>& resolution_cache() const { return resolution_cache_; }
  std::string debug_text() const;

 private:
  ByonmNpmResolver byonm_;
  std::optional<std::filesystem::path> base_dir_;
  std::shared_ptr<PackageJsonResolver> pjson_;
  std::shared_ptr<NodeResolutionCacheImpl> resolution_cache_;
};

}  // namespace kelp::runtime::ext::node
