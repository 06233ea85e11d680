// The permission object that answers every access the web and system
// extensions ask for, and the one implementation the server uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelp::runtime::ext {

// A refusal: the platform's permission-check error.
struct PermissionError {
  std::string message;
};

// Holds either the granted value or the refusal; with T = void, success carries no value.
template <class T>
using PermResult = Result<T, PermissionError>;

// How a path is opened: read, write or both, following links or not.
enum class OpenAccess { Read, ReadNoFollow, Write, WriteNoFollow, ReadWrite, ReadWriteNoFollow };

// Both tests are false for the two read-write modes, so a caller that branches on them has to
// handle a third case.
bool is_read_kind(OpenAccess a);
bool is_write_kind(OpenAccess a);

// A system-information kind: one of the known kinds, or the text itself.
struct SysDescriptor {
  // Holds the parsed text in either case, so an unknown kind can still be named in a message.
  std::string kind;
  // True only if parse() found the text in its list of names.
  bool known = false;

  // Does not fail: unrecognised text, the empty string included, comes back with known set to
  // false.
  static SysDescriptor parse(std::string_view text);
};

using ApiName = std::optional<std::string_view>;

// Each check reports a refusal through its result, not by a separate error channel. The open,
// read, write and partial-write checks yield a path on success, so an implementation can hand back
// another path than the one asked about; a caller should therefore go on with the returned path.
class WebPermissions {
 public:
  // Lets an implementation be destroyed through a pointer to this interface.
  virtual ~WebPermissions() = default;

  // A plain yes or no: unlike the checks below, it has no way to carry a refusal message.
  virtual bool allow_hrtime() = 0;
  virtual PermResult<void> check_url(std::string_view url, std::string_view api_name) = 0;
  virtual PermResult<std::filesystem::path> check_open(const std::filesystem::path& path, OpenAccess access,
                                                       std::string_view api_name) = 0;
  // The API name may be nullopt here, while check_open requires one.
  virtual PermResult<std::filesystem::path> check_read(const std::filesystem::path& path, ApiName api_name) = 0;
  virtual PermResult<void> check_read_all(ApiName api_name) = 0;
  // Yields no path on success, and takes a display text beside the real path.
  virtual PermResult<void> check_read_blind(const std::filesystem::path& path, std::string_view display,
                                            std::string_view api_name) = 0;
  virtual PermResult<std::filesystem::path> check_write(const std::filesystem::path& path, ApiName api_name) = 0;
  virtual PermResult<void> check_write_all(ApiName api_name) = 0;
  virtual PermResult<void> check_write_blind(const std::filesystem::path& path, std::string_view display,
                                             std::string_view api_name) = 0;
  // Takes the path as text, yet returns a filesystem path like the other path checks.
  virtual PermResult<std::filesystem::path> check_write_partial(std::string_view path, std::string_view api_name) = 0;
  // A nullopt port means that the caller names a host without a port.
  virtual PermResult<void> check_host(std::string_view host, std::optional<std::uint16_t> port,
                                      std::string_view api_name) = 0;
  virtual PermResult<void> check_sys(SysDescriptor kind, std::string_view api_name) = 0;
  virtual PermResult<void> check_env(std::string_view name) = 0;
  virtual PermResult<void> check_ffi() = 0;

  virtual std::string debug_text() const = 0;
};

// Allows everything; has no state.
class DefaultWebPermissions final : public WebPermissions {
 public:
  bool allow_hrtime() override { return true; }
  PermResult<void> check_url(std::string_view, std::string_view) override { return {}; }
  // The access mode plays no part, and the path comes back as given, neither made absolute nor
  // resolved through links.
  PermResult<std::filesystem::path> check_open(const std::filesystem::path& path, OpenAccess,
                                               std::string_view) override {
    return path;
  }
  PermResult<std::filesystem::path> check_read(const std::filesystem::path& path, ApiName) override { return path; }
  PermResult<void> check_read_all(ApiName) override { return {}; }
  PermResult<void> check_read_blind(const std::filesystem::path&, std::string_view, std::string_view) override {
    return {};
  }
  PermResult<std::filesystem::path> check_write(const std::filesystem::path& path, ApiName) override { return path; }
  PermResult<void> check_write_all(ApiName) override { return {}; }
  PermResult<void> check_write_blind(const std::filesystem::path&, std::string_view, std::string_view) override {
    return {};
  }
  PermResult<std::filesystem::path> check_write_partial(std::string_view path, std::string_view) override {
    // Converts the text only; the file system is not consulted, so the path need not exist.
    return std::filesystem::path(path);
  }
  PermResult<void> check_host(std::string_view, std::optional<std::uint16_t>, std::string_view) override {
    return {};
  }
  PermResult<void> check_sys(SysDescriptor, std::string_view) override { return {}; }
  PermResult<void> check_env(std::string_view) override { return {}; }
  PermResult<void> check_ffi() override { return {}; }
  std::string debug_text() const override { return "DefaultWebPermissions"; }
};

}  // namespace kelp::runtime::ext
