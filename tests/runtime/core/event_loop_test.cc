// The event loop: timers, idleness, failures from uncaught errors and
// unhandled rejections, and the bounded run.
#include <gtest/gtest.h>

#include "runtime/runtime_test_support.h"

namespace kelp::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eval;
using testing::make_runtime;
using testing::run_loop;

// Due time decides, not the order of queueing: 0, 10, 30. The microtask runs before the next
// timer, hence 'micro' right after '0'. The repeating timer cancels itself on its third tick, or
// the loop would not go idle.
TEST(EventLoop, TimersRunInDueOrderAndUnrefDoesNotKeepTheLoopBusy) {
  auto rt = make_runtime();
  eval(*rt, R"(
    const core = Kelp.core;
    globalThis.log = [];
    core.queueTimer(30, false, () => log.push("30"));
    core.queueTimer(0, false, () => { log.push("0"); Promise.resolve().then(() => log.push("micro")); });
    core.queueTimer(10, false, () => log.push("10"));
    const cancelled = core.queueTimer(5, false, () => log.push("cancelled"));
    core.cancelTimer(cancelled);
    let ticks = 0;
    const every = core.queueTimer(1, true, () => { if (++ticks === 3) core.cancelTimer(every); });
    core.unrefTimer(core.queueTimer(100000, false, () => log.push("never")));
  )");
  EXPECT_FALSE(rt->idle());
  EXPECT_EQ(run_loop(*rt), "");
  // Idle although the unref'd 100000 ms timer is still queued; it does not count.
  EXPECT_TRUE(rt->idle());
  EXPECT_EQ(eval(*rt, "log.join(',') + '|' + ticks"), "0,micro,10,30|3");
}

TEST(EventLoop, UnhandledRejectionFailsTheRunUnlessAHandlerCancelsIt) {
  auto rt = make_runtime();
  // Handled within the same turn: not a failure.
  eval(*rt, "Promise.reject(new Error('late catch')).catch(() => {})");
  EXPECT_EQ(run_loop(*rt), "");

  eval(*rt, "Promise.reject(new Error('nobody listens'))");
  std::string failure = run_loop(*rt);
  // rfind from position 0 is a prefix test, so further stack lines may follow. Column 16 is where
  // new begins, after the 15 characters of 'Promise.reject('.
  EXPECT_EQ(failure.rfind("Uncaught (in promise) Error: nobody listens\n    at test.js:1:16", 0), 0u) << failure;
  EXPECT_EQ(run_loop(*rt), "");  // reported once

  eval(*rt, R"(
    globalThis.seen = [];
    Kelp.core.setUnhandledPromiseRejectionHandler((p, reason) => { seen.push(String(reason)); return reason === 'ok'; });
    Promise.reject('ok');
  )");
  EXPECT_EQ(run_loop(*rt), "");
  eval(*rt, "Promise.reject('not ok')");
  // The handler returned false here, so the run fails after all, and both reasons are still
  // recorded in seen. A string reason has no stack, so the whole text can be compared.
  EXPECT_EQ(run_loop(*rt), "Uncaught (in promise) not ok");
  EXPECT_EQ(eval(*rt, "seen.join(',')"), "ok,not ok");
}

TEST(EventLoop, UncaughtErrorInACallbackFailsTheRunUnlessReported) {
  auto rt = make_runtime();
  eval(*rt, "Kelp.core.queueTimer(0, false, function tick() { throw new TypeError('in timer'); })");
  std::string failure = run_loop(*rt);
  EXPECT_EQ(failure.rfind("Uncaught TypeError: in timer\n    at tick (test.js:1:", 0), 0u) << failure;
  // The failure was handed out by the run before and is not kept for the next one.
  EXPECT_EQ(run_loop(*rt), "");

  eval(*rt, R"(
    globalThis.reported = [];
    Kelp.core.setReportExceptionCallback((e) => { reported.push(e.message); return true; });
    Kelp.core.queueTimer(0, false, () => { throw new Error('reported'); });
  )");
  EXPECT_EQ(run_loop(*rt), "");
  EXPECT_EQ(eval(*rt, "reported.join()"), "reported");
}

TEST(EventLoop, BoundedRunStopsAtTheDeadline) {
  auto rt = make_runtime();
  eval(*rt, "globalThis.fired = false; globalThis.id = Kelp.core.queueTimer(60000, false, () => { fired = true; })");
  auto r = run_blocking(*rt, rt->run_event_loop_for(20ms));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), LoopOutcome::DeadlineReached);
  // The deadline ends the run but leaves the timer queued, so the loop still has work.
  EXPECT_FALSE(rt->idle());
  EXPECT_EQ(eval(*rt, "fired"), "false");

  eval(*rt, "Kelp.core.cancelTimer(id)");
  // With the timer cancelled nothing is left to wait for, and the run returns without using up its
  // 60 seconds.
  auto idle = run_blocking(*rt, rt->run_event_loop_for(60000ms));
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle.value(), LoopOutcome::Idle);
}

TEST(EventLoop, BoundedRunCanSettleWithOnlyRepeatingTimersLeft) {
  auto rt = make_runtime();
  eval(*rt, R"(
    globalThis.ticks = 0; globalThis.fired = false;
    Kelp.core.queueTimer(1, true, () => ticks++);
    Kelp.core.queueTimer(20, false, () => { fired = true; });
  )");
  EXPECT_FALSE(rt->idle_but_repeating_timers());
  // Settles once the one-shot timer has fired, long before the limit.
  auto r = run_blocking(*rt, rt->run_event_loop_for(60000ms, [&] { return rt->idle_but_repeating_timers(); }));
  ASSERT_TRUE(r);
  // Idle is also the outcome when the condition ends the run, though idle() itself stays false
  // because the 1 ms timer goes on repeating.
  EXPECT_EQ(r.value(), LoopOutcome::Idle);
  EXPECT_EQ(eval(*rt, "fired"), "true");
  EXPECT_FALSE(rt->idle());
}

}  // namespace
}  // namespace kelp::runtime
