// The thread that sweeps a loader's value cache every interval; it stops
// and is joined when the sweeper is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/module_loader/value_cache.h"

namespace kelp::runtime {

class CacheSweeper {
 public:
  static constexpr std::chrono::seconds kInterval{300};

  CacheSweeper(std::shared_ptr<ValueCache> cache, std::chrono::milliseconds interval = kInterval);
  ~CacheSweeper();
  CacheSweeper(const CacheSweeper&) = delete;
  CacheSweeper& operator=(const CacheSweeper&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace kelp::runtime
