// The op-state entry through which the web and system extensions ask for
// permissions. Each operation forwards to the shared permission object by a
// fixed rule; the first refusal ends the operation unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/ext/options/web_permissions.h"

namespace kelp::runtime::ext {

class PermissionsContainer {
 public:
  explicit PermissionsContainer(std::shared_ptr<WebPermissions> permissions) : permissions_(std::move(permissions)) {}

  const std::shared_ptr<WebPermissions>& permissions() const { return permissions_; }

  // File system.
  PermResult<std::filesystem::path> fs_open(const std::filesystem::path& path, OpenAccess access,
                                            std::string_view api_name) const;
  PermResult<std::filesystem::path> fs_open_blind(const std::filesystem::path& path, OpenAccess access,
                                                  std::string_view display, std::string_view api_name) const;
  PermResult<std::filesystem::path> fs_write_partial(const std::filesystem::path& path,
                                                     std::string_view api_name) const;
  PermResult<void> fs_symlink(std::string_view api_name) const;

  // Opening a path for the Node layer, TLS files and proxy sockets: only the
  // path checks, never the all-files checks.
  PermResult<std::filesystem::path> open_path(const std::filesystem::path& path, OpenAccess access,
                                              std::string_view api_name) const;

  // Node compatibility.
  bool node_query_read_all() const;
  PermResult<void> node_check_sys(std::string_view kind, std::string_view api_name) const;

  // Network, fetch, WebSocket, key-value store.
  PermResult<void> check_net(std::string_view host, std::optional<std::uint16_t> port, std::string_view api_name) const;
  PermResult<void> check_url(std::string_view url, std::string_view api_name) const;
  PermResult<void> fetch_check_vsock(std::uint32_t cid, std::uint32_t port, std::string_view api_name) const;

  // Timers, system information, inspector, environment, foreign code.
  bool timers_allow_hrtime() const;
  PermResult<void> check_sys(SysDescriptor kind, std::string_view api_name) const;
  PermResult<void> kv_check_env(std::string_view name) const;
  PermResult<void> ffi_check_load(const std::filesystem::path& library) const;

 private:
  std::shared_ptr<WebPermissions> permissions_;
};

// Path text with invalid UTF-8 replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace kelp::runtime::ext
