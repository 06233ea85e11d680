// The process-wide copy of the final configuration: set once, never changed.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "server/config/config.h"
#include "util/result.h"

namespace kelp {

// A cell written at most once. Reading after the write is an atomic check
// and a plain reference. The process-wide cell itself is never destroyed, so
// readers on other threads stay safe during process exit.
template <class T>
class OnceCell {
 public:
  OnceCell() {}
  ~OnceCell() {
    if (ready_.load(std::memory_order_acquire)) slot_.value.~T();
  }
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Stores `value` if empty; otherwise hands it back unchanged. A racing
  // set waits until the winner's store is complete.
  Result<void, T> set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      ::new (static_cast<void*>(&slot_.value)) T(std::move(value));
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    if (stored) return {};
    return Err(std::move(value));
  }

  // The stored value, or null before the first successful set.
  const T* get() const {
    return ready_.load(std::memory_order_acquire) ? &slot_.value : nullptr;
  }

 private:
  union Slot {
    Slot() {}
    ~Slot() {}
    T value;
  };
  Slot slot_;
  std::once_flag once_;
  std::atomic<bool> ready_{false};
};

// A deep copy (every text and path is copied).
Config clone_config(const Config& config);

// Stores the record if the process-wide cell is empty; otherwise hands it back.
Result<void, Config> set_global_config(Config config);

// The process-wide record, or null before it was set. Never blocks.
const Config* global_config();

}  // namespace kelp
