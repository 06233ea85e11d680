/*
 * Loads package.json files and keeps one parsed record per path. A load asks the cache first, then
 * reads and parses the file, and stores the record before handing it out. Copies of a cache object
 * share one locked map, where lookups take the lock shared and stores take it exclusively. The
 * lock is not held while a file is read, so two threads may parse the same path at once, and the
 * later store wins.
 */
#include "runtime/ext/node/package_json.h"

#include <mutex>

namespace kelp::runtime::ext::node {
namespace {

// A value of another type counts as absent: "version": 3 gives nullopt, not an error.
std::optional<std::string> text_member(const json::Object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

json::Value member(const json::Object& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? json::Value() : it->value();
}

}  // namespace

PackageJsonCacheImpl::PackageJsonCacheImpl() : inner_(std::make_shared<Locked>()) {}

std::shared_ptr<const PackageJson> PackageJsonCacheImpl::get(const std::filesystem::path& path) const {
  std::shared_lock lock(inner_->mutex);
  auto it = inner_->inner.cache.find(path);
  return it == inner_->inner.cache.end() ? nullptr : it->second;
}

void PackageJsonCacheImpl::set(const std::filesystem::path& path, std::shared_ptr<const PackageJson> record) {
  std::unique_lock lock(inner_->mutex);
  inner_->inner.cache[path] = std::move(record);
}

std::string PackageJsonCacheImpl::debug_text() const {
  std::shared_lock lock(inner_->mutex);
  return "PackageJsonCacheImpl(PackageJsonCacheInner { cache: " + std::to_string(inner_->inner.cache.size()) +
         " entries })";
}

Result<std::shared_ptr<const PackageJson>, PackageJsonError> PackageJsonResolver::load(
    const std::filesystem::path& path) const {
  if (auto cached = cache_->get(path)) return cached;
  auto text = fs_->read_file(path);
  if (!text) {
    // A missing file is a success with a null record. Nothing is cached for it, so the next load
    // looks at the disk again.
    if (text.error().not_found()) return std::shared_ptr<const PackageJson>();
    return Err(PackageJsonError{path, text.error().message});
  }
  auto parsed = json::parse(*text);
  if (!parsed) return Err(PackageJsonError{path, parsed.error().to_string()});
  auto record = std::make_shared<PackageJson>();
  record->path = path;
  // JSON that is not an object, such as [], still yields a cached record, with just its path set.
  if (const auto* obj = parsed->if_object()) {
    record->name = text_member(*obj, "name");
    record->version = text_member(*obj, "version");
    record->type = text_member(*obj, "type");
    record->main = text_member(*obj, "main");
    record->exports = member(*obj, "exports");
    record->imports = member(*obj, "imports");
  }
  cache_->set(path, record);
  return std::shared_ptr<const PackageJson>(std::move(record));
}

}  // namespace kelp::runtime::ext::node
