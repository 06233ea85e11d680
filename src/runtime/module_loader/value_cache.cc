/*
 * Keeps each entry twice: its value in a hash map and its key in a list ordered by use, with the
 * map entry holding its list position. Additions and removals change both under one mutex, so they
 * hold the same keys. Reads and overwrites move a key to the back; eviction takes the front.
 */
#include "runtime/module_loader/value_cache.h"

namespace kelp::runtime {

ValueCache::ValueCache(std::size_t capacity, SteadyClock clock)
    : capacity_(capacity), clock_(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

void ValueCache::touch(Entry& entry) {
  entry.last_access = clock_();
  order_.splice(order_.end(), order_, entry.position);
}

std::optional<json::Value> ValueCache::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  touch(it->second);
  return it->second.value;
}

void ValueCache::store(std::string_view key, json::Value value) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.value = std::move(value);
    touch(it->second);
    return;
  }
  // With no capacity nothing is kept, and the eviction below would otherwise call front() on an
  // empty list.
  if (capacity_ == 0) return;
  if (entries_.size() >= capacity_) {
    // The map entry goes first because its key is read from the list node that is freed next.
    entries_.erase(order_.front());
    order_.pop_front();
  }
  auto position = order_.insert(order_.end(), std::string(key));
  entries_.emplace(*position, Entry{std::move(value), clock_(), position});
}

void ValueCache::erase_containing(std::string_view part) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first.find(part) != std::string::npos) {
      order_.erase(it->second.position);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ValueCache::sweep() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  std::size_t dropped = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.last_access > kMaxIdle) {
      order_.erase(it->second.position);
      it = entries_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

std::size_t ValueCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::string> ValueCache::order() const {
  std::lock_guard lock(mutex_);
  return {order_.begin(), order_.end()};
}

}  // namespace kelp::runtime
