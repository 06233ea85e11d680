// The Node resolver state of one runtime instance and the services built
// from it: what the Node-compatibility layer, the process layer and workers
// use to find and load Node-style modules in place.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/ext/node/node_fs.h"
#include "runtime/ext/node/package_folders.h"
#include "runtime/ext/node/package_json.h"
#include "runtime/ext/node/require_loader.h"
#include "runtime/ext/node/resolution_cache.h"

namespace kelp::runtime::ext::node {

struct NodeResolverOptions {
  std::vector<std::string> extra_conditions;  // none: the default conditions apply
  bool is_browser_platform = false;
  std::string typescript_version = "5.8.3";
};

// Resolves Node-style specifiers; built fresh for each services record, with
// the caches of the resolver state.
class NodeResolver {
 public:
  NodeResolver(InNpmPackageChecker in_pkg_checker, NpmPackageFolderResolverImpl folder_resolver,
               std::shared_ptr<PackageJsonResolver> pjson, ResolutionFs fs, NodeResolverOptions options)
      : in_pkg_checker_(in_pkg_checker),
        folder_resolver_(std::move(folder_resolver)),
        pjson_(std::move(pjson)),
        fs_(std::move(fs)),
        options_(std::move(options)) {}

  bool in_npm_package(const std::filesystem::path& path) const { return in_pkg_checker_.in_npm_package(path); }
  Result<std::filesystem::path, PackageFolderError> resolve_package_folder(
      std::string_view name, const std::filesystem::path& referrer) const {
    return folder_resolver_.resolve_package_folder(name, referrer);
  }
  const PackageJsonResolver& pjson() const { return *pjson_; }
  const ResolutionFs& fs() const { return fs_; }
  const NodeResolverOptions& options() const { return options_; }

 private:
  InNpmPackageChecker in_pkg_checker_;
  NpmPackageFolderResolverImpl folder_resolver_;
  std::shared_ptr<PackageJsonResolver> pjson_;
  ResolutionFs fs_;
  NodeResolverOptions options_;
};

// Shared by the instance's Node layer, its process layer and its workers.
struct Resolver {
  InNpmPackageChecker in_pkg_checker;
  NpmPackageFolderResolverImpl folder_resolver;
  NodeFs fs;
  RequireLoader require_loader;

  // {"kind":"Byonm","local_node_modules_path":<base_dir or null>}
  std::string npm_process_state_json() const;
  std::string debug_text() const;
};

// What the Node-compatibility layer is given for one runtime instance.
struct NodeServices {
  std::shared_ptr<RequireLoader> require_loader;
  std::shared_ptr<NodeResolver> node_resolver;
  std::shared_ptr<PackageJsonResolver> pjson;
};

// A real file system, the folder resolver for the working directory's
// node_modules, and the in-place package checker.
std::shared_ptr<Resolver> default_resolver_state();
// `root`/node_modules, or the working directory's when no root is given;
// no folder when the working directory cannot be read. Fresh caches.
NpmPackageFolderResolverImpl find_node_modules_dir(const NodeFs& fs,
                                                   std::optional<std::filesystem::path> root = std::nullopt);
std::shared_ptr<NodeResolver> build_node_module_resolver(const Resolver& resolver);
// A new require loader and Node resolver; the caches stay shared.
NodeServices create_node_services(const Resolver& resolver);
// base_dir is present, exists and is a directory.
bool node_modules_dir_exists(const Resolver& resolver);

}  // namespace kelp::runtime::ext::node
