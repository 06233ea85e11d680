// package.json files as the Node resolver reads them, and the cache that
// keeps each parsed file for the life of the resolver state.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "runtime/ext/node/node_fs.h"
#include "util/json.h"

namespace kelp::runtime::ext::node {

struct PackageJson {
  std::filesystem::path path;  // of the package.json file itself
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> type;  // "module" or "commonjs"
  std::optional<std::string> main;
  json::Value exports;  // null when absent
  json::Value imports;  // null when absent
};

struct PackageJsonCacheInner {
  std::map<std::filesystem::path, std::shared_ptr<const PackageJson>> cache;
};

class PackageJsonCacheImpl {
 public:
  PackageJsonCacheImpl();
  std::shared_ptr<const PackageJson> get(const std::filesystem::path& path) const;
  // Replaces (and releases) an earlier record for the same path.
  void set(const std::filesystem::path& path, std::shared_ptr<const PackageJson> record);
  std::string debug_text() const;

 private:
  struct Locked {
    mutable std::shared_mutex mutex;
    PackageJsonCacheInner inner;
  };
  std::shared_ptr<Locked> inner_;
};

struct PackageJsonError {
  std::filesystem::path path;
  std::string message;
};

// Reads and caches package.json files; thread-safe.
class PackageJsonResolver {
 public:
  PackageJsonResolver(NodeFs fs, std::shared_ptr<PackageJsonCacheImpl> cache)
      : fs_(std::move(fs)), cache_(std::move(cache)) {}

  // The package.json at `path`; none when the file does not exist.
  Result<std::shared_ptr<const PackageJson>, PackageJsonError> load(const std::filesystem::path& path) const;

  const std::shared_ptr<PackageJsonCacheImpl>& cache() const { return cache_; }

 private:
  NodeFs fs_;
  std::shared_ptr<PackageJsonCacheImpl> cache_;
};

}  // namespace kelp::runtime::ext::node
