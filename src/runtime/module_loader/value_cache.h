// JSON values by key with least-recently-used eviction and idle expiry.
// Safe from any thread; the loader's sweeper thread calls sweep().
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json.h"
#include "util/text.h"

namespace kelp::runtime {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class ValueCache {
 public:
  static constexpr std::chrono::seconds kMaxIdle{3600};

  explicit ValueCache(std::size_t capacity, SteadyClock clock = {});

  // A hit counts as a use.
  std::optional<json::Value> get(std::string_view key);
  // A full cache first drops its least recently used entry, unless `key` is
  // already held.
  void store(std::string_view key, json::Value value);
  // Drops every entry whose key contains `part`.
  void erase_containing(std::string_view part);
  // Drops entries unused for strictly more than kMaxIdle; answers how many.
  std::size_t sweep();

  std::size_t size() const;
  // Keys, least recently used first.
  std::vector<std::string> order() const;

 private:
  struct Entry {
    json::Value value;
    std::chrono::steady_clock::time_point last_access;
    std::list<std::string>::iterator position;
  };

  void touch(Entry& entry);

  const std::size_t capacity_;
  SteadyClock clock_;
  mutable std::mutex mutex_;
  std::list<std::string> order_;  // least recently used first
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> entries_;
};

}  // namespace kelp::runtime
