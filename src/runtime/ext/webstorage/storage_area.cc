/*
 * Keeps string pairs in one SQLite table and enforces a byte quota on writes. Opening yields an
 * area owning a connection and a cache of prepared statements. Reads and writes borrow a cached
 * statement through a scoped wrapper, bind text as raw UTF-16 bytes, step it, and reset it when
 * the scope ends. Transaction control, table creation and clearing run as one-off SQL instead.
 * Failures return as StorageError values whose text comes from the connection, so it is read
 * before another call can replace it.
 */
#include "runtime/ext/webstorage/storage_area.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>
#include <vector>

namespace kelp::runtime::ext {

// Every statement an area runs, prepared once: a page that reads storage on
// each request (a scan of globals touches it) pays no SQL compile per read.
class StatementCache {
 public:
  // Looks the SQL up by content in a short linear scan and prepares it on a miss. A failed prepare
  // returns null and caches nothing, so the next call tries again.
  sqlite3_stmt* get(sqlite3* db, const char* sql) {
    for (auto& [text, stmt] : cached_)
      if (std::strcmp(text, sql) == 0) return stmt.get();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return nullptr;
    }
    cached_.emplace_back(sql, raw);
    return raw;
  }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  // The key pointers are borrowed, not copied, so SQL passed to get() must outlive the cache;
  // string literals do.
  std::vector<std::pair<const char*, std::unique_ptr<sqlite3_stmt, Finalize>>> cached_;
};

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Reads the connection's latest error, so call it before any further SQLite call. A null handle
// means the open could not allocate a connection, hence the fixed text.
StorageError db_error(sqlite3* db, const char* what) {
  return {false, std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory")};
}

// A cached statement, reset on scope exit so it holds no lock between uses.
class Statement {
 public:
  // Two live Statements with the same SQL would share one cursor and one set of bindings, so keep
  // their scopes apart.
  Statement(StatementCache& cache, sqlite3* db, const char* sql) : stmt_(cache.get(db, sql)) {}
  ~Statement() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    // A reset keeps the bindings; clearing them also frees the copies of bound keys and values.
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  void bind(int i, const StorageText& text) {
    // The length is in bytes: "ab" binds 4. SQLITE_TRANSIENT makes SQLite copy the text, so the
    // caller's string may die before the step. An empty string binds a zero-length blob, not NULL,
    // and so satisfies NOT NULL.
    sqlite3_bind_blob(stmt_, i, text.data(), static_cast<int>(text.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
  }
  void bind(int i, std::int64_t n) { sqlite3_bind_int64(stmt_, i, n); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  // Columns count from 0, while bind() parameters count from 1.
  std::int64_t int_column(int i) { return sqlite3_column_int64(stmt_, i); }
  StorageText text_column(int i) {
    // SQLite returns a null pointer for a zero-length blob, which becomes an empty string below.
    // The bytes are copied out because the pointer dies at the next step or reset.
    const auto* data = static_cast<const char16_t*>(sqlite3_column_blob(stmt_, i));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)) / sizeof(char16_t);
    return data == nullptr ? StorageText() : StorageText(data, n);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

Result<void, StorageError> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Err(db_error(db, "storage error"));
  return {};
}

// Runs a statement that returns no rows.
Result<void, StorageError> run(sqlite3* db, Statement& stmt) {
  // When the prepare failed, the short circuit skips the step and its error is still the one
  // reported.
  if (!stmt.ok() || stmt.step() != SQLITE_DONE) return Err(db_error(db, "storage error"));
  return {};
}

}  // namespace

void StorageArea::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
// Defined here because the header only forward-declares StatementCache, and deleting it needs the
// full type.
void StorageArea::DropStatements::operator()(StatementCache* cache) const { delete cache; }

StorageArea::StorageArea(std::unique_ptr<sqlite3, Close> db, std::size_t quota)
    : db_(std::move(db)), statements_(new StatementCache), quota_(quota) {}

Result<StorageArea, StorageError> StorageArea::open(const std::string& path, std::size_t quota_bytes) {
  sqlite3* raw = nullptr;
  // NOMUTEX turns off the connection's own locking, so two threads must not use one area at the
  // same time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &raw, flags, nullptr);
  // Takes ownership before the check, since SQLite usually hands back a handle even when opening
  // fails, and that handle must be closed.
  std::unique_ptr<sqlite3, Close> db(raw);
  if (rc != SQLITE_OK) return Err(db_error(raw, "cannot open storage"));
  // Set before the first SQL, so that creating the table also waits for another connection's lock
  // instead of failing at once.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // The table keeps its implicit rowid, which gives key() and keys() their insertion order.
  if (auto r = exec(raw, "CREATE TABLE IF NOT EXISTS items (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)"); !r) {
    return Err(r.error());
  }
  return StorageArea(std::move(db), quota_bytes);
}

Result<std::size_t, StorageError> StorageArea::length() {
  Statement stmt(*statements_, db_.get(), "SELECT COUNT(*) FROM items");
  if (!stmt.ok() || stmt.step() != SQLITE_ROW) return Err(db_error(db_.get(), "storage error"));
  return static_cast<std::size_t>(stmt.int_column(0));
}

Result<std::optional<StorageText>, StorageError> StorageArea::key(std::size_t index) {
  // OFFSET walks past the skipped rows, so cost grows with the index. With keys a, b, c, index 1
  // gives b and index 3 yields no row.
  Statement stmt(*statements_, db_.get(), "SELECT key FROM items ORDER BY rowid LIMIT 1 OFFSET ?");
  if (!stmt.ok()) return Err(db_error(db_.get(), "storage error"));
  stmt.bind(1, static_cast<std::int64_t>(index));
  const int rc = stmt.step();
  if (rc == SQLITE_DONE) return std::optional<StorageText>();
  if (rc != SQLITE_ROW) return Err(db_error(db_.get(), "storage error"));
  return std::optional<StorageText>(stmt.text_column(0));
}

Result<std::optional<StorageText>, StorageError> StorageArea::get(const StorageText& key) {
  Statement stmt(*statements_, db_.get(), "SELECT value FROM items WHERE key = ?");
  if (!stmt.ok()) return Err(db_error(db_.get(), "storage error"));
  stmt.bind(1, key);
  const int rc = stmt.step();
  if (rc == SQLITE_DONE) return std::optional<StorageText>();
  if (rc != SQLITE_ROW) return Err(db_error(db_.get(), "storage error"));
  return std::optional<StorageText>(stmt.text_column(0));
}

Result<void, StorageError> StorageArea::set(const StorageText& key, const StorageText& value) {
  sqlite3* db = db_.get();
  // Other instances may write the same file: measure and write in one
  // write transaction.
  if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return r;
  // The lambda funnels every early return into the single rollback below, and resets both
  // statements before COMMIT or ROLLBACK runs.
  auto result = [&]() -> Result<void, StorageError> {
    // Leaves out the row being replaced, so an overwrite is charged only for its new size. LENGTH
    // of a blob counts bytes, and COALESCE turns the NULL sum of no rows into 0.
    Statement used(*statements_, db, "SELECT COALESCE(SUM(LENGTH(key) + LENGTH(value)), 0) FROM items WHERE key <> ?");
    if (!used.ok()) return Err(db_error(db, "storage error"));
    used.bind(1, key);
    if (used.step() != SQLITE_ROW) return Err(db_error(db, "storage error"));
    // Key "ab" with value "xyz" adds (2 + 3) * 2 = 10 bytes. Landing exactly on the quota is
    // allowed.
    const auto total = static_cast<std::size_t>(used.int_column(0)) + (key.size() + value.size()) * sizeof(char16_t);
    if (total > quota_) return Err(StorageError{true, "Exceeded the storage quota"});
    // Updating in place keeps the rowid, so an overwritten key holds its position; a delete and
    // insert would move it to the end.
    Statement upsert(*statements_, db, "INSERT INTO items (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!upsert.ok()) return Err(db_error(db, "storage error"));
    upsert.bind(1, key);
    upsert.bind(2, value);
    return run(db, upsert);
  }();
  if (!result) {
    (void)exec(db, "ROLLBACK");
    return result;
  }
  // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail, so it is
  // rolled back. The error text was copied beforehand.
  if (auto r = exec(db, "COMMIT"); !r) {
    (void)exec(db, "ROLLBACK");
    return r;
  }
  return {};
}

// Removing an absent key succeeds, since a DELETE matching no rows also ends in SQLITE_DONE.
Result<void, StorageError> StorageArea::remove(const StorageText& key) {
  Statement stmt(*statements_, db_.get(), "DELETE FROM items WHERE key = ?");
  if (stmt.ok()) stmt.bind(1, key);
  return run(db_.get(), stmt);
}

Result<void, StorageError> StorageArea::clear() { return exec(db_.get(), "DELETE FROM items"); }

Result<std::vector<StorageText>, StorageError> StorageArea::keys() {
  Statement stmt(*statements_, db_.get(), "SELECT key FROM items ORDER BY rowid");
  if (!stmt.ok()) return Err(db_error(db_.get(), "storage error"));
  std::vector<StorageText> out;
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) out.push_back(stmt.text_column(0));
  // The loop stops on errors too; a partial list is discarded rather than returned as complete.
  if (rc != SQLITE_DONE) return Err(db_error(db_.get(), "storage error"));
  return out;
}

}  // namespace kelp::runtime::ext
