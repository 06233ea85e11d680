/*
 * Translates each extension's request into calls on the one shared permission object. The
 * container keeps no state besides that pointer and decides nothing itself: it picks which checks
 * run, in which order, and passes on the first refusal. File operations come in two styles, those
 * that demand the all-files permission before looking at the path and those that check the path
 * alone. Where a path check returns a path, that path is generally the result, so callers get what
 * the check gave back rather than their own argument.
 */
#include "runtime/ext/options/permissions_container.h"

#include "util/utf8.h"

namespace kelp::runtime::ext {

std::string lossy_path_text(const std::filesystem::path& path) {
  return utf8::lossy(path.native());
}

PermResult<std::filesystem::path> PermissionsContainer::fs_open(const std::filesystem::path& path, OpenAccess access,
                                                                std::string_view api_name) const {
  if (is_read_kind(access)) {
    // The error is wrapped again because the all-files check returns a result without a path, a
    // different type from this method's.
    if (auto r = permissions_->check_read_all(api_name); !r) return Err(std::move(r).error());
    return permissions_->check_read(path, api_name);
  }
  if (is_write_kind(access)) {
    if (auto r = permissions_->check_write_all(api_name); !r) return Err(std::move(r).error());
    return permissions_->check_write(path, api_name);
  }
  if (auto r = permissions_->check_read_all(api_name); !r) return Err(std::move(r).error());
  if (auto r = permissions_->check_write_all(api_name); !r) return Err(std::move(r).error());
  return permissions_->check_read(path, api_name);
}

PermResult<std::filesystem::path> PermissionsContainer::fs_open_blind(const std::filesystem::path& path,
                                                                      OpenAccess access, std::string_view display,
                                                                      std::string_view api_name) const {
  // An access that is neither the read kind nor the write kind makes both flags true, so it must
  // pass all four checks below; a read-kind access passes just the two read checks.
  const bool read = !is_write_kind(access);
  const bool write = !is_read_kind(access);
  if (read) {
    if (auto r = permissions_->check_read_all(api_name); !r) return Err(std::move(r).error());
  }
  if (write) {
    if (auto r = permissions_->check_write_all(api_name); !r) return Err(std::move(r).error());
  }
  // The all-files checks for both directions are finished before either path check, so a
  // read-write open refused write-all does not reach the blind checks. These receive the display
  // text along with the real path.
  if (read) {
    if (auto r = permissions_->check_read_blind(path, display, api_name); !r) return Err(std::move(r).error());
  }
  if (write) {
    if (auto r = permissions_->check_write_blind(path, display, api_name); !r) return Err(std::move(r).error());
  }
  // The blind checks contribute no path, so the argument is returned unchanged.
  return path;
}

PermResult<std::filesystem::path> PermissionsContainer::fs_write_partial(const std::filesystem::path& path,
                                                                         std::string_view api_name) const {
  return permissions_->check_write_partial(lossy_path_text(path), api_name);
}

// No path is involved: a symlink needs both all-files permissions. Write is asked first, so if
// both would be refused the caller sees the write error.
PermResult<void> PermissionsContainer::fs_symlink(std::string_view api_name) const {
  if (auto r = permissions_->check_write_all(api_name); !r) return r;
  return permissions_->check_read_all(api_name);
}

PermResult<std::filesystem::path> PermissionsContainer::open_path(const std::filesystem::path& path,
                                                                  OpenAccess access,
                                                                  std::string_view api_name) const {
  if (is_read_kind(access)) return permissions_->check_read(path, api_name);
  if (is_write_kind(access)) return permissions_->check_write(path, api_name);
  // Any other access needs both path checks, read first.
  auto read = permissions_->check_read(path, api_name);
  if (!read) return read;
  // The write check gets the path the read check returned, not the argument, so both permissions
  // apply to the same result.
  return permissions_->check_write(read.value(), api_name);
}

// Collapses the check into yes or no; the refusal's error is dropped, and no API name is given.
bool PermissionsContainer::node_query_read_all() const { return permissions_->check_read_all(std::nullopt).ok(); }

PermResult<void> PermissionsContainer::node_check_sys(std::string_view kind, std::string_view api_name) const {
  return permissions_->check_sys(SysDescriptor::parse(kind), api_name);
}

PermResult<void> PermissionsContainer::check_net(std::string_view host, std::optional<std::uint16_t> port,
                                                 std::string_view api_name) const {
  return permissions_->check_host(host, port, api_name);
}

PermResult<void> PermissionsContainer::check_url(std::string_view url, std::string_view api_name) const {
  return permissions_->check_url(url, api_name);
}

PermResult<void> PermissionsContainer::fetch_check_vsock(std::uint32_t cid, std::uint32_t /*port*/,
                                                         std::string_view api_name) const {
  // The check knows hosts, not vsock addresses, so the cid is written as a host name: cid 3
  // becomes "vsock:3". The port takes no part, so one answer covers every port of that cid.
  return permissions_->check_host("vsock:" + std::to_string(cid), std::nullopt, api_name);
}

bool PermissionsContainer::timers_allow_hrtime() const { return permissions_->allow_hrtime(); }

PermResult<void> PermissionsContainer::check_sys(SysDescriptor kind, std::string_view api_name) const {
  return permissions_->check_sys(std::move(kind), api_name);
}

PermResult<void> PermissionsContainer::kv_check_env(std::string_view name) const {
  return permissions_->check_env(name);
}

// Loading a library takes two permissions: foreign code in general, then reading the library file.
// The path returned by the read check is dropped, as callers just learn whether they may go on.
PermResult<void> PermissionsContainer::ffi_check_load(const std::filesystem::path& library) const {
  if (auto r = permissions_->check_ffi(); !r) return r;
  auto read = permissions_->check_read(library, std::nullopt);
  if (!read) return Err(std::move(read).error());
  return {};
}

}  // namespace kelp::runtime::ext
