/*
 * Sorts open modes into read-only and write-only kinds, and matches system-information names
 * against a fixed list.
 */
#include "runtime/ext/options/web_permissions.h"

#include <array>

namespace kelp::runtime::ext {

// ReadWrite and ReadWriteNoFollow belong to neither kind: both functions return false for them.
bool is_read_kind(OpenAccess a) { return a == OpenAccess::Read || a == OpenAccess::ReadNoFollow; }
bool is_write_kind(OpenAccess a) { return a == OpenAccess::Write || a == OpenAccess::WriteNoFollow; }

SysDescriptor SysDescriptor::parse(std::string_view text) {
  static constexpr std::array<std::string_view, 18> kKnown = {
      "hostname", "osRelease", "osUptime", "loadavg", "networkInterfaces", "systemMemoryInfo",
      "uid",      "gid",       "cpus",     "homedir", "getegid",           "statfs",
      "getPriority", "setPriority", "userInfo", "username", "geteuid", "interfaces"};
  for (auto k : kKnown) {
    if (k == text) return {std::string(text), true};
  }
  // The comparison is exact, so "Hostname" ends here although "hostname" is known.
  return {std::string(text), false};
}

}  // namespace kelp::runtime::ext
