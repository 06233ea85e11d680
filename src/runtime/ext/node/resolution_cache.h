// Canonical paths and file types seen by the Node resolver, shared by every
// resolver built from one resolver state. Entries are never evicted.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "runtime/ext/node/node_fs.h"

namespace kelp::runtime::ext::node {

struct NodeResolutionCacheInner {
  struct CanonicalNotFound {};
  // Not recorded, recorded as not found, or the canonical path.
  using Canonical = std::variant<std::monostate, CanonicalNotFound, std::filesystem::path>;
  // Not recorded, or recorded: absent (nullopt) or the file type.
  using FileType = std::optional<std::optional<NodeFileType>>;
  struct Entry {
    Canonical canonical;
    FileType file_type;
  };
  std::map<std::filesystem::path, Entry> cache;
};

class NodeResolutionCacheImpl {
 public:
  NodeResolutionCacheImpl();

  // Not cached (nullopt), the canonical path, or the not-found error
  // "Not found.".
  std::optional<Result<std::filesystem::path, FsError>> get_canonicalized(const std::filesystem::path& path) const;
  // Records successes and not-found failures; other failures are not cached.
  void set_canonicalized(const std::filesystem::path& path, const Result<std::filesystem::path, FsError>& result);
  // Not cached (nullopt), or the recorded value: absent or the file type.
  std::optional<std::optional<NodeFileType>> get_file_type(const std::filesystem::path& path) const;
  void set_file_type(const std::filesystem::path& path, std::optional<NodeFileType> file_type);

  std::string debug_text() const;

 private:
  struct Locked {
    mutable std::shared_mutex mutex;
    NodeResolutionCacheInner inner;
  };
  std::shared_ptr<Locked> inner_;
};

// The real file system answered through the cache where it can.
class ResolutionFs {
 public:
  ResolutionFs(NodeFs fs, std::shared_ptr<NodeResolutionCacheImpl> cache)
      : fs_(std::move(fs)), cache_(std::move(cache)) {}

  Result<std::filesystem::path, FsError> canonicalize(const std::filesystem::path& path) const;
  // Absent (nullopt) when the path does not exist.
  Result<std::optional<NodeFileType>, FsError> file_type(const std::filesystem::path& path) const;
  bool is_dir(const std::filesystem::path& path) const;

  const NodeFs& fs() const { return fs_; }
  const std::shared_ptr<NodeResolutionCacheImpl>& cache() const { return cache_; }

 private:
  NodeFs fs_;
  std::shared_ptr<NodeResolutionCacheImpl> cache_;
};

}  // namespace kelp::runtime::ext::node
