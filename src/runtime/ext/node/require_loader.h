// What CommonJS `require` needs from the host: read permission, file text,
// a guess whether a module may be CommonJS, and the node_modules search path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ext/node/node_fs.h"
#include "runtime/ext/options/permissions_container.h"

namespace kelp::runtime::ext::node {

class RequireLoader {
 public:
  explicit RequireLoader(NodeFs fs) : fs_(std::move(fs)) {}

  // Files inside a node_modules folder are read without a check; any other
  // path goes to the permission interface. The path is normalised first, so
  // "/app/node_modules/../../etc/shadow" is checked as "/etc/shadow".
  PermResult<std::filesystem::path> ensure_read_permission(const PermissionsContainer& permissions,
                                                           const std::filesystem::path& path) const;
  // The whole file as text; invalid UTF-8 becomes U+FFFD.
  Result<std::string, FsError> load_text_file_lossy(const std::filesystem::path& path) const;
  // No for other schemes than "file" and for .mjs, .mts, .d.mts, .json and
  // .wasm files; yes otherwise.
  bool is_maybe_cjs(std::string_view url) const;
  // The node_modules folders to search from `dir`, nearest first.
  std::vector<std::filesystem::path> resolve_node_module_paths(const std::filesystem::path& dir) const;

  const NodeFs& fs() const { return fs_; }
  std::string debug_text() const { return "RequireLoader(RealNodeFileSystem)"; }

 private:
  NodeFs fs_;
};

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kelp::runtime::ext::node
