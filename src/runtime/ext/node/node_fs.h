// The file system the Node services read through: a thread-safe handle
// shared by the resolver state, its caches' users and the require loader.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "util/result.h"

namespace kelp::runtime::ext::node {

enum class NodeFileType { File, Directory, Symlink, Other };

struct FsError {
  int code = 0;  // errno
  std::string message;
  bool not_found() const;
  static FsError from_errno(int err);
};

class NodeFileSystem {
 public:
  virtual ~NodeFileSystem() = default;
  virtual Result<std::string, FsError> read_file(const std::filesystem::path& path) const = 0;
  virtual Result<std::filesystem::path, FsError> canonicalize(const std::filesystem::path& path) const = 0;
  // Follows symbolic links.
  virtual Result<NodeFileType, FsError> file_type(const std::filesystem::path& path) const = 0;
};

// The process's own file system.
class RealNodeFileSystem final : public NodeFileSystem {
 public:
  Result<std::string, FsError> read_file(const std::filesystem::path& path) const override;
  Result<std::filesystem::path, FsError> canonicalize(const std::filesystem::path& path) const override;
  Result<NodeFileType, FsError> file_type(const std::filesystem::path& path) const override;
};

using NodeFs = std::shared_ptr<const NodeFileSystem>;

}  // namespace kelp::runtime::ext::node
