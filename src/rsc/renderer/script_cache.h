// Generated script texts by key ("clear_env_" + id and the like), sharded so
// lookups from concurrent renders do not contend.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelp::rsc {

class ScriptCache {
 public:
  ScriptCache();
  // A snapshot of `other`, each shard copied under its read lock; the two
  // are independent afterwards.
  ScriptCache(const ScriptCache& other);
  ScriptCache& operator=(const ScriptCache&) = delete;

  std::optional<std::string> get(std::string_view key) const;
  // Empties the whole cache first when it holds more than `limit` entries;
  // true when it did.
  bool store(std::string key, std::string text, std::size_t limit);
  // Removes every entry whose key contains `part`.
  void remove_containing(std::string_view part);
  void clear();
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::string> entries;
  };
  Shard& shard_for(std::string_view key) const;

  std::size_t seed_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace kelp::rsc
