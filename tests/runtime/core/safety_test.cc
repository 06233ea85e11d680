// Runaway scripts: termination from another thread, scoped to one request,
// and the heap-limit guard.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/runtime_test_support.h"

namespace kelp::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eval;
using testing::make_runtime;

// Checks that scripts which would never return can be stopped without losing the runtime. Opening
// a request yields a token, and the termination handle, usable from a second thread, takes effect
// only for the token of the request that is still open. Once that request has ended, later scripts
// run normally. The heap-limit test uses neither request nor handle: the runtime stops the script
// by itself and then reports that it needs a restart.
TEST(Safety, TerminatedRunawayLoopReturnsControl) {
  auto rt = make_runtime();
  auto handle = rt->termination_handle();
  std::atomic<bool> stop{false};
  std::optional<Result<JsValue, CoreError>> result;
  {
    auto request = rt->begin_request();
    // The token is copied into the thread, but stop and handle are captured by reference, so the
    // join has to come before they go out of scope.
    std::thread watchdog([&, token = request.token()] {
      // Keep asking until the script is surely inside its loop.
      while (!stop && !handle.terminate(token)) std::this_thread::sleep_for(1ms);
    });
    std::this_thread::sleep_for(5ms);
    result = rt->execute_script("runaway.js", "while (true) {}");
    // Lets the watchdog leave its loop even if no terminate call was accepted; otherwise the join
    // could wait forever.
    stop = true;
    watchdog.join();
  }
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), CoreError::Kind::Terminated);
  EXPECT_EQ(result->error().display(), "Execution terminated");
  EXPECT_FALSE(rt->needs_restart());
  EXPECT_EQ(eval(*rt, "'alive'"), "alive");
}

TEST(Safety, RunawayCallbackInTheLoopIsTerminatedToo) {
  auto rt = make_runtime();
  auto handle = rt->termination_handle();
  // This only queues the callback. It first runs inside run_loop, when the watchdog has already
  // been started.
  eval(*rt, "Kelp.core.queueTimer(0, false, () => { while (true) {} })");
  std::string failure;
  {
    auto request = rt->begin_request();
    std::atomic<bool> stop{false};
    std::thread watchdog([&, token = request.token()] {
      std::this_thread::sleep_for(20ms);
      while (!stop) {
        handle.terminate(token);
        std::this_thread::sleep_for(5ms);
      }
    });
    failure = testing::run_loop(*rt);
    stop = true;
    watchdog.join();
  }
  EXPECT_EQ(failure, "Execution terminated");
  EXPECT_EQ(testing::run_loop(*rt), "");
  EXPECT_EQ(eval(*rt, "'alive'"), "alive");
}

TEST(Safety, StaleTokenNeverHitsLaterWork) {
  auto rt = make_runtime();
  auto handle = rt->termination_handle();
  std::uint64_t old_token;
  {
    auto request = rt->begin_request();
    old_token = request.token();
  }
  EXPECT_FALSE(handle.terminate(old_token));
  auto request = rt->begin_request();
  EXPECT_FALSE(handle.terminate(old_token));
  // The full sum, 100000 * 99999 / 2 = 4999950000, shows that the loop ran to its end despite the
  // stale request.
  EXPECT_EQ(eval(*rt, "let s = 0; for (let i = 0; i < 1e5; i++) s += i; s"), "4999950000");
  // Asked for after the work ended: cleared with the request, not carried over.
  EXPECT_TRUE(handle.terminate(request.token()));
}

TEST(Safety, ArmedTerminationIsClearedWhenTheRequestEnds) {
  auto rt = make_runtime();
  auto handle = rt->termination_handle();
  {
    auto request = rt->begin_request();
    EXPECT_TRUE(handle.terminate(request.token()));
  }
  EXPECT_EQ(eval(*rt, "1 + 1"), "2");
}

TEST(Safety, HeapLimitTerminatesAndAsksForRestart) {
  RuntimeOptions options;
  options.max_heap_bytes = 64u << 20;
  auto rt = testing::make_runtime(std::move(options));
  ASSERT_TRUE(rt);
  // The array keep holds on to each new array, so garbage collection cannot free them and the heap
  // grows towards the limit of 64 * 2^20 = 67108864 bytes.
  auto r = rt->execute_script("hog.js", "const keep = []; while (true) keep.push(new Array(100000).fill({}));");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Terminated);
  EXPECT_NE(r.error().display().find("JavaScript heap limit reached"), std::string::npos);
  EXPECT_TRUE(rt->needs_restart());
}

}  // namespace
}  // namespace kelp::runtime
