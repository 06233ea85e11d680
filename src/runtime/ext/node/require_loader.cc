/*
 * Supplies `require` with file text, a CommonJS guess and the folders to search. The guess and the
 * folder list are worked out from the text of the URL or path, without touching the disk, so a
 * listed folder need not exist. Loading text does no permission check of its own; that is a
 * separate call.
 */
#include "runtime/ext/node/require_loader.h"

#include <algorithm>
#include <cctype>

#include "util/utf8.h"

namespace kelp::runtime::ext::node {

std::string lossy_utf8(std::string_view bytes) { return utf8::lossy(bytes); }

PermResult<std::filesystem::path> RequireLoader::ensure_read_permission(const PermissionsContainer& permissions,
                                                                        const std::filesystem::path& path) const {
  auto normal = path.lexically_normal();
  // Whole components are compared, so a folder named "node_modules_old" does not match.
  for (const auto& part : normal) {
    if (lossy_utf8(part.native()) == "node_modules") return normal;
  }
  return permissions.open_path(path, OpenAccess::Read, "");
}

Result<std::string, FsError> RequireLoader::load_text_file_lossy(const std::filesystem::path& path) const {
  auto bytes = fs_->read_file(path);
  if (!bytes) return Err(bytes.error());
  return lossy_utf8(*bytes);
}

bool RequireLoader::is_maybe_cjs(std::string_view url) const {
  constexpr std::string_view kFile = "file:";
  if (url.substr(0, kFile.size()) != kFile) return false;
  std::string_view path = url.substr(kFile.size());
  path = path.substr(0, path.find_first_of("?#"));
  std::string name(path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view ext : {".mjs", ".mts", ".json", ".wasm"}) {
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) return false;
  }
  return true;
}

std::vector<std::filesystem::path> RequireLoader::resolve_node_module_paths(const std::filesystem::path& dir) const {
  std::vector<std::filesystem::path> out;
  for (auto current = dir.lexically_normal(); !current.empty(); current = current.parent_path()) {
    // From "/app/node_modules/foo" the list is "/app/node_modules/foo/node_modules",
    // "/app/node_modules", "/node_modules"; the skip avoids "node_modules/node_modules".
    if (current.filename() != "node_modules") out.push_back(current / "node_modules");
    // The root is its own parent, so without this break an absolute path would loop forever; a
    // relative path ends at the empty path instead.
    if (current == current.parent_path()) break;
  }
  return out;
}

}  // namespace kelp::runtime::ext::node
