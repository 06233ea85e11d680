/*
 * Remembers canonical paths and file types so that repeated lookups skip the file system.
 * ResolutionFs asks the cache first, goes to the real file system on a miss, and records successes
 * and not-found answers; other errors are returned but not kept. Both kinds of answer for a path
 * live in one map entry and are filled in independently, so an entry may hold just one of them.
 * The lock covers the map access alone, not the file system call between lookup and store.
 */
#include "runtime/ext/node/resolution_cache.h"

#include <cerrno>
#include <mutex>

namespace kelp::runtime::ext::node {

NodeResolutionCacheImpl::NodeResolutionCacheImpl() : inner_(std::make_shared<Locked>()) {}

std::optional<Result<std::filesystem::path, FsError>> NodeResolutionCacheImpl::get_canonicalized(
    const std::filesystem::path& path) const {
  std::shared_lock lock(inner_->mutex);
  auto it = inner_->inner.cache.find(path);
  if (it == inner_->inner.cache.end()) return std::nullopt;
  const auto& canonical = it->second.canonical;
  // The entry may exist because a file type alone was recorded, which is still a miss here.
  if (std::holds_alternative<std::monostate>(canonical)) return std::nullopt;
  if (std::holds_alternative<NodeResolutionCacheInner::CanonicalNotFound>(canonical)) {
    // The original error is not stored, so a cached failure carries this fixed message rather than
    // the one the first caller got.
    return Result<std::filesystem::path, FsError>(Err(FsError{ENOENT, "Not found."}));
  }
  return Result<std::filesystem::path, FsError>(std::get<std::filesystem::path>(canonical));
}

void NodeResolutionCacheImpl::set_canonicalized(const std::filesystem::path& path,
                                                const Result<std::filesystem::path, FsError>& result) {
  NodeResolutionCacheInner::Canonical value;
  if (result) {
    value = result.value();
  } else if (result.error().not_found()) {
    value = NodeResolutionCacheInner::CanonicalNotFound{};
  } else {
    // Any other failure may pass, so it leaves an earlier recorded value as it was and the next
    // call tries again.
    return;
  }
  std::unique_lock lock(inner_->mutex);
  inner_->inner.cache[path].canonical = std::move(value);
}

std::optional<std::optional<NodeFileType>> NodeResolutionCacheImpl::get_file_type(
    const std::filesystem::path& path) const {
  std::shared_lock lock(inner_->mutex);
  auto it = inner_->inner.cache.find(path);
  if (it == inner_->inner.cache.end()) return std::nullopt;
  // The outer optional is empty if just a canonical path was recorded; an outer value holding
  // nullopt means the path is known to be absent.
  return it->second.file_type;
}

void NodeResolutionCacheImpl::set_file_type(const std::filesystem::path& path, std::optional<NodeFileType> file_type) {
  std::unique_lock lock(inner_->mutex);
  // Assigning nullopt here fills the outer optional with an empty inner one, so absence is
  // recorded rather than the entry being reset.
  inner_->inner.cache[path].file_type = file_type;
}

std::string NodeResolutionCacheImpl::debug_text() const {
  std::shared_lock lock(inner_->mutex);
  return "NodeResolutionCacheImpl { inner: NodeResolutionCacheInner { cache: " +
         std::to_string(inner_->inner.cache.size()) + " entries } }";
}

Result<std::filesystem::path, FsError> ResolutionFs::canonicalize(const std::filesystem::path& path) const {
  // This tests whether an answer is cached, not whether it succeeded: a cached not-found error is
  // returned here too.
  if (auto cached = cache_->get_canonicalized(path)) return *cached;
  auto result = fs_->canonicalize(path);
  cache_->set_canonicalized(path, result);
  return result;
}

Result<std::optional<NodeFileType>, FsError> ResolutionFs::file_type(const std::filesystem::path& path) const {
  if (auto cached = cache_->get_file_type(path)) return *cached;
  auto result = fs_->file_type(path);
  if (!result && !result.error().not_found()) return Err(result.error());
  std::optional<NodeFileType> value = result ? std::optional<NodeFileType>(result.value()) : std::nullopt;
  cache_->set_file_type(path, value);
  return value;
}

bool ResolutionFs::is_dir(const std::filesystem::path& path) const {
  auto type = file_type(path);
  // Errors and absent paths both give false, since an empty optional does not equal Directory.
  return type && *type == NodeFileType::Directory;
}

}  // namespace kelp::runtime::ext::node
