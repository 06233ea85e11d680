// One Web Storage area kept in SQLite: a file for local storage, an
// in-memory database for session storage. Keys and values are JavaScript
// strings held as their UTF-16 code units, so every string round-trips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

struct sqlite3;

namespace kelp::runtime::ext {
class StatementCache;
}

namespace kelp::runtime::ext {

using StorageText = std::u16string;

struct StorageError {
  bool quota_exceeded = false;
  std::string message;
};

// Bytes one area may hold: keys plus values, two bytes per code unit.
inline constexpr std::size_t kStorageQuotaBytes = 10 * 1024 * 1024;

class StorageArea {
 public:
  // `path` empty opens a private in-memory database.
  static Result<StorageArea, StorageError> open(const std::string& path, std::size_t quota_bytes = kStorageQuotaBytes);

  Result<std::size_t, StorageError> length();
  // Keys in insertion order; an index past the end is none.
  Result<std::optional<StorageText>, StorageError> key(std::size_t index);
  Result<std::optional<StorageText>, StorageError> get(const StorageText& key);
  // Fails with quota_exceeded when the area would grow past its quota.
  Result<void, StorageError> set(const StorageText& key, const StorageText& value);
  Result<void, StorageError> remove(const StorageText& key);
  Result<void, StorageError> clear();
  Result<std::vector<StorageText>, StorageError> keys();

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  struct DropStatements {
    void operator()(StatementCache* cache) const;
  };
  StorageArea(std::unique_ptr<sqlite3, Close> db, std::size_t quota);

  std::unique_ptr<sqlite3, Close> db_;
  // Declared after the database so that it is finalised first.
  std::unique_ptr<StatementCache, DropStatements> statements_;
  std::size_t quota_;
};

}  // namespace kelp::runtime::ext
