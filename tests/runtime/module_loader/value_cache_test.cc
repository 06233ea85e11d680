// The value cache: least-recently-used eviction, idle expiry on a test
// clock, and the sweeper thread ending with its loader.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "runtime/module_loader/module_loader.h"
#include "runtime/module_loader/value_cache.h"

namespace kelp::runtime {
namespace {

using namespace std::chrono_literals;

struct TestClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  SteadyClock fn() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::seconds s) const { *now += s; }
};

std::string key(int i) { return "k" + std::to_string(i); }

TEST(ValueCache, EvictsTheLeastRecentlyUsedEntry) {
  ValueCache cache(5000);
  for (int i = 0; i < 5000; ++i) cache.store(key(i), i);
  cache.store(key(5000), 5000);
  EXPECT_EQ(cache.size(), 5000u);
  EXPECT_FALSE(cache.get(key(0)));

  // A lookup is a use: k1 stays and k2 goes.
  EXPECT_EQ(cache.get(key(1)), json::Value(1));
  cache.store(key(5001), 5001);
  EXPECT_TRUE(cache.get(key(1)));
  EXPECT_FALSE(cache.get(key(2)));

  // Storing a held key evicts nothing and makes it the most recent.
  cache.store(key(3), 33);
  EXPECT_EQ(cache.size(), 5000u);
  EXPECT_EQ(cache.order().back(), key(3));
  EXPECT_EQ(cache.get(key(3)), json::Value(33));

  // Dropping by id leaves the order in step, so the size stays bounded.
  cache.erase_containing("k4");
  for (int i = 0; i < 3000; ++i) cache.store("n" + std::to_string(i), i);
  EXPECT_EQ(cache.size(), 5000u);
  EXPECT_EQ(cache.order().size(), 5000u);
}

TEST(ValueCache, SweepDropsEntriesIdleForMoreThanAnHour) {
  TestClock clock;
  ValueCache cache(10, clock.fn());
  cache.store("old", 1);
  cache.store("used", 2);
  clock.advance(3599s);
  EXPECT_TRUE(cache.get("used"));
  clock.advance(1s);
  EXPECT_EQ(cache.sweep(), 0u);  // exactly 3600 s keeps the entry
  clock.advance(1s);
  EXPECT_EQ(cache.sweep(), 1u);
  EXPECT_FALSE(cache.get("old"));
  EXPECT_TRUE(cache.get("used"));
  EXPECT_EQ(cache.order(), std::vector<std::string>{"used"});
}

TEST(ValueCache, SweeperRunsOnItsIntervalAndLoaderDestructionEndsIt) {
  const auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  TestClock clock;
  LoaderOptions options;
  options.clock = clock.fn();
  options.sweep_interval = 1ms;
  {
    HostModuleLoader loader(options);
    loader.store_cached_value("x", 1);
    clock.advance(3601s);
    // The sweeper's own thread empties the cache; the bound is only a guard.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (loader.value_cache().size() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(loader.value_cache().size(), 0u);
  }
  // Process-wide services a loader may start lazily are counted before.
  new_module_loader()->store_cached_value("warm", 0);
  const std::size_t before = threads();
  for (int i = 0; i < 50; ++i) {
    auto loader = new_module_loader();
    loader->store_cached_value("k", i);
  }
  // A joined thread's task entry can outlive the join for a moment; a leak
  // adds 50 for good.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (threads() > before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_LE(threads(), before);
}

}  // namespace
}  // namespace kelp::runtime
