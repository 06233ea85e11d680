/*
 * Keeps the mutex only while waiting; each sweep runs with it released, on the shared cache the
 * thread co-owns.
 */
#include "runtime/module_loader/cache_sweeper.h"

namespace kelp::runtime {

CacheSweeper::CacheSweeper(std::shared_ptr<ValueCache> cache, std::chrono::milliseconds interval)
    : thread_([this, cache = std::move(cache), interval](std::stop_token stop) {
        std::unique_lock lock(mutex_);
        // The predicate is always false, so a wait ends only by timeout or stop request.
        while (!wake_.wait_for(lock, stop, interval, [] { return false; })) {
          if (stop.stop_requested()) return;
          lock.unlock();
          cache->sweep();
          lock.lock();
        }
      }) {}

CacheSweeper::~CacheSweeper() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace kelp::runtime
