/*
 * Builds the default web options and implements the blob store they carry. Every BlobStore method
 * holds the store's mutex for its whole body, so calls from different threads run one after
 * another.
 */
#include "runtime/ext/options/web_options.h"

#include "runtime/core/op_state.h"
#include "runtime/ext/options/permissions_container.h"

namespace kelp::runtime::ext {

void BlobStore::put(const std::string& url, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // A second put under the same URL replaces the earlier bytes.
  blobs_[url] = std::move(bytes);
}

std::optional<std::vector<std::uint8_t>> BlobStore::get(const std::string& url) const {
  std::lock_guard lock(mutex_);
  auto it = blobs_.find(url);
  if (it == blobs_.end()) return std::nullopt;
  // The bytes are copied while the lock is held, so a later put or remove cannot change what the
  // caller received.
  return it->second;
}

void BlobStore::remove(const std::string& url) {
  std::lock_guard lock(mutex_);
  blobs_.erase(url);
}

std::size_t BlobStore::size() const {
  std::lock_guard lock(mutex_);
  return blobs_.size();
}

WebOptions default_web_options() {
  WebOptions o;
  o.file_fetch_handler = std::make_shared<DefaultFileFetchHandler>();
  o.permissions = std::make_shared<DefaultWebPermissions>();
  o.blob_store = std::make_shared<BlobStore>();
  o.dns_resolver = SystemResolver{};
  return o;
}

WebOptions clone_web_options(const WebOptions& options) { return options; }

void init_web_op_state(OpState& state, std::shared_ptr<WebPermissions> permissions) {
  state.put(PermissionsContainer(std::move(permissions)));
}

}  // namespace kelp::runtime::ext
