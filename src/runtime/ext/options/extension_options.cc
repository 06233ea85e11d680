/*
 * Builds the default option record and turns parts of it into what single extensions take. File
 * handles own their descriptor, with -1 meaning none, so moving one leaves the source with nothing
 * to close. Stdio copies duplicate descriptors, so each consumer can close its own.
 */
#include "runtime/ext/options/extension_options.h"

#include "runtime/ext/node/resolver.h"

#include <unistd.h>


namespace kelp::runtime::ext {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::optional<FileHandle> FileHandle::duplicate() const {
  int fd = ::dup(fd_);
  if (fd < 0) return std::nullopt;
  return FileHandle(fd);
}

namespace {

StdioMember copy_member(const StdioMember& m) {
  // A null handle pointer is treated as inherited too.
  if (const auto* handle = std::get_if<std::shared_ptr<FileHandle>>(&m); handle != nullptr && *handle) {
    if (auto dup = (*handle)->duplicate()) return std::make_shared<FileHandle>(std::move(*dup));
  }
  return StdioInherit{};
}

}  // namespace

Stdio copy_stdio(const Stdio& stdio) { return {copy_member(stdio.in), copy_member(stdio.out), copy_member(stdio.err)}; }

// The receiver gets bare numbers, so the order is the contract. With the defaults the first two
// are 2048 and 2049.
std::array<std::uint64_t, 10> kv_extension_limits(const KvOptions& kv) {
  return {kv.max_write_key_size_bytes,
          kv.max_write_key_size_bytes + 1,
          kv.max_value_size_bytes,
          kv.max_read_ranges,
          kv.max_read_entries,
          kv.max_checks,
          kv.max_mutations,
          kv.max_watched_keys,
          kv.max_total_mutation_size_bytes,
          kv.max_total_key_size_bytes};
}

KvHandler select_kv_handler(const KvOptions& kv) {
  if (const auto* local = std::get_if<KvLocalBackend>(&kv.backend)) {
    return {{{{""}, *local}}};
  }
  return {{{{"https://", "http://"}, std::get<KvRemoteBackend>(kv.backend)}}};
}

ExtensionOptions default_extension_options() {
  ExtensionOptions o;
  o.web = default_web_options();
  o.stdio = Stdio{};
  o.fs = std::make_shared<RealFileSystem>();
  // NodeServices in this namespace is an alias of node::Resolver, not the node::NodeServices
  // record, so the whole resolver state is stored. The working directory is read at this moment.
  o.node_services = node::default_resolver_state();
  o.broadcast_channel = std::make_shared<BroadcastChannelHub>(kBroadcastChannelCapacity);
  return o;
}

}  // namespace kelp::runtime::ext
