/*
 * Keeps shared native objects under rising numeric ids; take hands one back unclosed, while close
 * and clear also call its close().
 */
#include "runtime/core/resource_table.h"

namespace kelp::runtime {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  ResourceId id = next_id_++;
  resources_.emplace(id, std::move(resource));
  return id;
}

Result<std::shared_ptr<Resource>, OpError> ResourceTable::take(ResourceId id) {
  auto it = resources_.find(id);
  if (it == resources_.end()) return Err(OpError::bad_resource());
  auto out = std::move(it->second);
  resources_.erase(it);
  return out;
}

Result<void, OpError> ResourceTable::close(ResourceId id) {
  // Taken out first, so a close() that looks the id up again finds it gone.
  auto taken = take(id);
  if (!taken) return Err(std::move(taken).error());
  taken.value()->close();
  return Ok{};
}

void ResourceTable::clear() {
  for (auto& [id, r] : resources_) r->close();
  resources_.clear();
}

}  // namespace kelp::runtime
