// Page code a real page may contain, through the runtime handle as the
// server calls it: every request is answered and the thread keeps serving;
// pending timers never tax later requests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <vector>
#include <string>
#include <thread>

#include "runtime/host/host_test_support.h"
#include "runtime/host/runtime_handle.h"

namespace kelp::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using testing::await_on_test_thread;
using Answer = Result<json::Value, ServerError>;

std::string text_of(const Answer& r) { return r ? json::to_string(r.value()) : "error: " + r.error().display(); }

class HostHostile : public testing::HostRuntimeTest {
 protected:
  Answer run(std::string name, std::string code, std::uint64_t limit_ms = 30000) {
    JsRuntimeHandle h = handle;
    h.timeout_ms = limit_ms;
    return await_on_test_thread(execute_script_with_timeout(h, std::move(name), std::move(code)));
  }
  // Runs `1 + 1` and answers how long it took, failing the test unless it
  // answered 2.
  std::chrono::milliseconds next_request() {
    const auto start = Clock::now();
    auto r = run("next", "1 + 1");
    EXPECT_EQ(text_of(r), "2");
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
};

bool failed_with(const Answer& r, ServerError::Kind kind, std::string_view part) {
  return !r && r.error().kind() == kind && r.error().message().find(part) != std::string::npos;
}

TEST_F(HostHostile, EveryHostileScriptIsAnsweredAndTheNextRequestIsServed) {
  using K = ServerError::Kind;
  struct Case {
    const char* name;
    const char* code;
    std::uint64_t limit_ms;
    std::function<bool(const Answer&)> expected;
    std::chrono::milliseconds next_within;
    std::chrono::milliseconds pause{0};  // before the next request
  } cases[] = {
      {"getter throwing a symbol", "({ get a() { throw Symbol('s'); } })", 30000,
       [](const Answer& r) { return failed_with(r, K::JsExecution, "Failed to convert V8 value of type 'object'"); },
       std::chrono::milliseconds(1000)},
      {"thrown object whose toString throws",
       "({ get a() { throw { toString() { throw new Error('no text'); } }; } })", 30000,
       [](const Answer& r) { return failed_with(r, K::JsExecution, "Failed to convert"); },
       std::chrono::milliseconds(1000)},
      {"proxy whose ownKeys throws a symbol", "new Proxy({}, { ownKeys() { throw Symbol(); } })", 30000,
       [](const Answer& r) { return failed_with(r, K::JsExecution, "Failed to convert"); },
       std::chrono::milliseconds(1000)},
      {"array too large to cross", "new Array(2 ** 32 - 1)", 30000,
       [](const Answer& r) { return failed_with(r, K::JsExecution, "the JSON text is larger than"); },
       std::chrono::milliseconds(1000)},
      {"getter spinning past the caller's limit", "({ get a() { for (;;) {} } })", 300,
       [](const Answer& r) { return failed_with(r, K::Timeout, "Script execution timed out after 300 ms"); },
       std::chrono::milliseconds(1000)},
      {"tick queue that never empties", "process.nextTick(function again() { process.nextTick(again); }); 'queued'",
       300, [](const Answer& r) { return failed_with(r, K::Timeout, "timed out"); }, std::chrono::milliseconds(1000)},
      {"huge result cut off by the caller's limit", "new Array(1e8)", 500,
       [](const Answer& r) { return !r; }, std::chrono::milliseconds(1000)},
      {"module awaiting a long timer", "export const a = 1; await new Promise((r) => setTimeout(r, 15000));", 1000,
       [](const Answer& r) { return failed_with(r, K::Timeout, "timed out"); }, std::chrono::milliseconds(1000)},
      // Due after the request's own loop run, so it starts spinning between
      // requests; the next request waits for the turn limit, not longer.
      {"callback spinning after the reply", "setTimeout(() => { for (;;) {} }, 1100); 'replied'", 30000,
       [](const Answer& r) { return r && r.value() == json::Value("replied"); }, std::chrono::milliseconds(2000),
       std::chrono::milliseconds(1300)},
      {"thrown undefined", "throw undefined", 30000,
       [](const Answer& r) {
         return failed_with(r, K::JsExecution, "Uncaught undefined") &&
                r.error().message().find('\x1b') == std::string::npos;
       },
       std::chrono::milliseconds(1000)},
      {"message with a NUL", "throw new Error('before\\0after')", 30000,
       [](const Answer& r) { return failed_with(r, K::JsExecution, std::string_view("before\0after", 12)); },
       std::chrono::milliseconds(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = run("hostile", c.code, c.limit_ms);
    EXPECT_TRUE(c.expected(answer)) << text_of(answer);
    std::this_thread::sleep_for(c.pause);
    EXPECT_LT(next_request(), c.next_within);
  }
}

TEST_F(HostHostile, PendingTimersNeverDelayLaterRequests) {
  struct Case {
    const char* name;
    const char* setup;
  } cases[] = {
      {"one-shot timer due in ten minutes", "setTimeout(() => {}, 600000); 'ok'"},
      {"live one-millisecond interval", "setInterval(() => {}, 1); 'ok'"},
      // Never settled: the request that started them waits its cap once.
      {"zero-delay timer chain", "const tick = () => setTimeout(tick, 0); tick(); 'ok'"},
      {"polling loop", "(async () => { for (;;) await new Promise((r) => setTimeout(r, 10)); })(); 'ok'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(run("setup", c.setup)), "\"ok\"");
    // The fault made each request wait for the timers (2000 ms).
    for (int i = 0; i < 100; ++i) ASSERT_LT(next_request(), std::chrono::milliseconds(300)) << "request " << i;
  }
}

TEST_F(HostHostile, ASpinningCallbackIsStoppedAndTheInstanceGoesOn) {
  EXPECT_EQ(text_of(run("setup", "globalThis.kept = 'still here'; setTimeout(() => { for (;;) {} }, 10); 'ok'")),
            "\"ok\"");
  EXPECT_EQ(text_of(run("after", "globalThis.kept")), "\"still here\"");
  EXPECT_EQ(handle.current_generation(), 1u);
  EXPECT_TRUE(console.err_has("was stopped"));
}

// Promises that scripts return are waited for side by side, and plain
// requests are served meanwhile.
TEST_F(HostHostile, PromiseWaitsRunSideBySide) {
  const auto start = Clock::now();
  std::vector<std::future<Answer>> waits;
  for (int i = 0; i < 5; ++i)
    waits.push_back(std::async(std::launch::async, [this, i] {
      return run("promise_test_" + std::to_string(i),
                 "new Promise((r) => setTimeout(() => r(" + std::to_string(i) + "), 1200))");
    }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Waits taken one after the other would hold this request for over a
  // second and the five for six; the bounds leave a busy machine room.
  EXPECT_LT(next_request(), std::chrono::milliseconds(900));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(text_of(waits[i].get()), std::to_string(i));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4500));
}

TEST_F(HostHostile, WorkARequestStartedSettlesBeforeItsReply) {
  // A render-like script whose async work awaits a short timer: the next
  // script reads what that work left.
  EXPECT_EQ(text_of(run("render", "globalThis.done = false; (async () => { await new Promise((r) => setTimeout(r, 50)); "
                                  "globalThis.done = true; })(); 'rendered'")),
            "\"rendered\"");
  EXPECT_EQ(text_of(run("extract", "globalThis.done")), "true");
}

TEST_F(HostHostile, WaitedRejectionAnswersTheSameAtOnceOrLate) {
  for (const char* code : {"Promise.reject(new Error('no'))",
                           "new Promise((_, reject) => setTimeout(() => reject(new Error('no')), 1200))"}) {
    SCOPED_TRACE(code);
    auto answer = run("promise_test_reject", code);
    ASSERT_TRUE(answer) << text_of(answer);
    const auto* o = answer.value().if_object();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->at("__promise_error"), json::Value(true));
    EXPECT_EQ(o->at("error"), json::Value("Error: no"));
  }
}

}  // namespace
}  // namespace kelp::runtime
