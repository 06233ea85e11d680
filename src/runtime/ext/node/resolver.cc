/*
 * Builds the Node resolver state and derives the per-instance services from it. The state is
 * created once with fresh caches, which live inside its folder resolver. Each later services
 * record gets a new require loader and Node resolver but takes the package.json resolver and the
 * resolution cache from the state, so what one resolver learns the others reuse.
 */
#include "runtime/ext/node/resolver.h"

#include "util/json.h"

namespace kelp::runtime::ext::node {
namespace {

// The error_code overload is used so that an unreadable working directory, for instance a deleted
// one, gives nullopt instead of an exception.
std::optional<std::filesystem::path> current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return dir;
}

}  // namespace

// With a base of "/app/node_modules" the result is
// {"kind":"Byonm","local_node_modules_path":"/app/node_modules"}; without a base the value is a
// bare null, not a quoted string.
std::string Resolver::npm_process_state_json() const {
  std::string out = R"({"kind":"Byonm","local_node_modules_path":)";
  const auto& base = folder_resolver.base_dir();
  if (base) {
    json::append_quoted(out, base->native());
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

std::string Resolver::debug_text() const {
  return "Resolver { in_pkg_checker: InNpmPackageChecker, folder_resolver: " + folder_resolver.debug_text() +
         ", fs: RealNodeFileSystem, require_loader: " + require_loader.debug_text() + " }";
}

NpmPackageFolderResolverImpl find_node_modules_dir(const NodeFs& fs, std::optional<std::filesystem::path> root) {
  auto resolution_cache = std::make_shared<NodeResolutionCacheImpl>();
  auto pjson = std::make_shared<PackageJsonResolver>(fs, std::make_shared<PackageJsonCacheImpl>());
  auto dir = root ? std::optional<std::filesystem::path>(*root) : current_dir();
  std::optional<std::filesystem::path> base;
  if (dir) base = *dir / "node_modules";
  // Copies of the two shared pointers go in here and the originals are moved in the next
  // statement, so both resolvers use the same caches; the order must stay.
  ByonmNpmResolver byonm(base, pjson, ResolutionFs(fs, resolution_cache));
  return NpmPackageFolderResolverImpl(std::move(byonm), base, std::move(pjson), std::move(resolution_cache));
}

std::shared_ptr<Resolver> default_resolver_state() {
  NodeFs fs = std::make_shared<RealNodeFileSystem>();
  return std::make_shared<Resolver>(Resolver{InNpmPackageChecker{}, find_node_modules_dir(fs), fs, RequireLoader(fs)});
}

std::shared_ptr<NodeResolver> build_node_module_resolver(const Resolver& resolver) {
  const auto& folders = resolver.folder_resolver;
  return std::make_shared<NodeResolver>(resolver.in_pkg_checker, folders, folders.pjson(),
                                        ResolutionFs(resolver.fs, folders.resolution_cache()), NodeResolverOptions{});
}

NodeServices create_node_services(const Resolver& resolver) {
  return {std::make_shared<RequireLoader>(resolver.require_loader.fs()), build_node_module_resolver(resolver),
          resolver.folder_resolver.pjson()};
}

bool node_modules_dir_exists(const Resolver& resolver) {
  const auto& base = resolver.folder_resolver.base_dir();
  if (!base) return false;
  // Asks the file system directly rather than the resolution cache, so a folder created after an
  // earlier lookup is still noticed. A failed query counts as no folder.
  auto type = resolver.fs->file_type(*base);
  return type && *type == NodeFileType::Directory;
}

}  // namespace kelp::runtime::ext::node
