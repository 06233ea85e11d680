// The option record every runtime instance is built from: what each
// platform extension receives.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/ext/broadcast_channel/broadcast_channel_hub.h"
#include "runtime/ext/options/web_options.h"

namespace kelp::runtime::ext {

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_; }
  // A new descriptor for the same file; none when dup fails.
  std::optional<FileHandle> duplicate() const;

 private:
  int fd_;
};

struct StdioInherit {};
using StdioMember = std::variant<StdioInherit, std::shared_ptr<FileHandle>>;

struct Stdio {
  StdioMember in = StdioInherit{};
  StdioMember out = StdioInherit{};
  StdioMember err = StdioInherit{};
};

// A copy for one consumer: inherited stays inherited, a file handle is
// duplicated (and falls back to inherited when duplicating fails).
Stdio copy_stdio(const Stdio& stdio);

struct KvLocalBackend {
  std::optional<std::uint64_t> versionstamp_seed;
  std::optional<std::filesystem::path> default_storage_dir;
};

struct KvRemoteBackend {
  HttpClientSettings http_client;
};

using KvBackend = std::variant<KvLocalBackend, KvRemoteBackend>;

struct KvOptions {
  KvBackend backend = KvLocalBackend{};
  std::uint64_t max_write_key_size_bytes = 2048;
  std::uint64_t max_value_size_bytes = 65536;
  std::uint64_t max_read_ranges = 10;
  std::uint64_t max_read_entries = 1000;
  std::uint64_t max_checks = 100;
  std::uint64_t max_mutations = 1000;
  std::uint64_t max_watched_keys = 10;
  std::uint64_t max_total_mutation_size_bytes = 819200;
  std::uint64_t max_total_key_size_bytes = 81920;
};

// The ten limits the key-value store extension receives: the nine of
// KvOptions with the read-key limit (write-key limit + 1) second.
std::array<std::uint64_t, 10> kv_extension_limits(const KvOptions& kv);

// One backend of the key-value database handler and the path prefixes it
// serves.
struct KvHandlerBackend {
  std::vector<std::string> prefixes;
  KvBackend backend;
};

struct KvHandler {
  std::vector<KvHandlerBackend> backends;
};

KvHandler select_kv_handler(const KvOptions& kv);

// The file-system implementation handed to the file-system extension.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual std::string name() const = 0;
};

class RealFileSystem final : public FileSystem {
 public:
  std::string name() const override { return "real"; }
};

class CacheBackend {
 public:
  virtual ~CacheBackend() = default;
};

// Node services state: the resolver state of the Node-compatibility layer.
namespace node {
struct Resolver;
}
using NodeServices = node::Resolver;

struct ExtensionOptions {
  WebOptions web;
  std::optional<Stdio> stdio;
  std::optional<std::uint64_t> crypto_seed;
  KvOptions kv;
  std::optional<std::filesystem::path> webstorage_dir;
  std::shared_ptr<FileSystem> fs;
  std::shared_ptr<NodeServices> node_services;
  std::shared_ptr<BroadcastChannelHub> broadcast_channel;
  std::shared_ptr<CacheBackend> cache;
};

inline constexpr std::size_t kBroadcastChannelCapacity = 256;

// Fresh shared objects on every call: two runtime instances never share a
// broadcast channel or Node services state.
ExtensionOptions default_extension_options();

}  // namespace kelp::runtime::ext
