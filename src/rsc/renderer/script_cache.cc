/*
 * Keeps strings by key in a fixed set of maps, each behind its own reader-writer lock, so threads
 * working on different shards don't wait for one another. A key's seeded hash picks its shard, and
 * a lookup touches that one alone; clearing, counting and removal by substring visit the shards in
 * turn, holding one lock at a time.
 */
#include "rsc/renderer/script_cache.h"

#include <functional>
#include <mutex>
#include <random>
#include <vector>

namespace kelp::rsc {

ScriptCache::ScriptCache() : seed_(std::random_device{}()) {}

// The seed is copied as well: entries keep their shard index, and another seed would look for them
// in the wrong shard.
ScriptCache::ScriptCache(const ScriptCache& other) : seed_(other.seed_) {
  for (std::size_t i = 0; i < kShards; ++i) {
    std::shared_lock lock(other.shards_[i].mutex);
    shards_[i].entries = other.shards_[i].entries;
  }
}

ScriptCache::Shard& ScriptCache::shard_for(std::string_view key) const {
  const std::size_t h = std::hash<std::string_view>{}(key) ^ (seed_ * 0x9e3779b97f4a7c15ULL);
  return shards_[(h ^ (h >> 17)) % kShards];
}

std::optional<std::string> ScriptCache::get(std::string_view key) const {
  auto& shard = shard_for(key);
  std::shared_lock lock(shard.mutex);
  auto it = shard.entries.find(std::string(key));
  if (it == shard.entries.end()) return std::nullopt;
  return it->second;
}

bool ScriptCache::store(std::string key, std::string text, std::size_t limit) {
  bool cleared = false;
  // Strictly greater, so with a limit of 2 a third entry still goes in and the next call clears.
  // Both calls lock the shards themselves and must come before the lock below.
  if (size() > limit) {
    clear();
    cleared = true;
  }
  auto& shard = shard_for(key);
  std::unique_lock lock(shard.mutex);
  shard.entries.insert_or_assign(std::move(key), std::move(text));
  return cleared;
}

void ScriptCache::remove_containing(std::string_view part) {
  for (auto& shard : shards_) {
    std::vector<std::string> doomed;
    {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, text] : shard.entries)
        if (key.find(part) != std::string::npos) doomed.push_back(key);
    }
    if (doomed.empty()) continue;
    std::unique_lock lock(shard.mutex);
    for (const auto& key : doomed) shard.entries.erase(key);
  }
}

void ScriptCache::clear() {
  for (auto& shard : shards_) {
    std::unique_lock lock(shard.mutex);
    shard.entries.clear();
  }
}

std::size_t ScriptCache::size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    n += shard.entries.size();
  }
  return n;
}

}  // namespace kelp::rsc
