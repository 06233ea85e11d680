// The JavaScript thread with a real runtime instance and the in-memory loader:
// queue order, start-up, time limits, restarts and their console lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/host/host_test_support.h"
#include "runtime/host/executor.h"
#include "runtime/host/executor_client.h"
#include "runtime/host/host_extensions.h"
#include "runtime/module_loader/module_loader.h"
#include "runtime/host/runtime_handle.h"

namespace kelp::runtime {
namespace {

namespace asio = boost::asio;
using testing::await_on_test_thread;
using testing::CapturedConsole;

// Strings keep their JSON quotes, so a script result of undefined's type name reads
// "\"undefined\"". A failure becomes readable text instead of a bad access, and so shows up in the
// failed comparison.
std::string text_of(const Result<json::Value, ServerError>& r) {
  return r ? json::to_string(r.value()) : "error: " + r.error().display();
}

// Every set of options a test makes shares one console, one loader watch and one build counter. A
// test's local handles are destroyed before `TearDown` runs, so the check there requires that
// dropping them also ended their threads.
class HostExecutor : public ::testing::Test {
 protected:
  ExecutorOptions options() {
    ExecutorOptions o;
    o.console = console.sink();
    o.new_loader = loaders.factory();
    // The lambda holds the counter itself and not the fixture. It is called for each set of
    // extensions requested, so the count shows how many instances were built.
    o.extensions = [builds = builds] {
      ++*builds;
      return testing::test_extensions();
    };
    return o;
  }
  // Blocks the test thread until the answer is there. The limit comes from `h.timeout_ms`, which
  // belongs to that handle copy, so tests change it between calls.
  Result<json::Value, ServerError> run(const JsRuntimeHandle& h, std::string name, std::string code) {
    return await_on_test_thread(execute_script_with_timeout(h, std::move(name), std::move(code)));
  }

  // Every JavaScript thread a test started has ended before the next test.
  void TearDown() override { EXPECT_TRUE(loaders.all_gone()); }

  CapturedConsole console;
  testing::LoaderWatch loaders;
  // Shared: a JavaScript thread may outlive the test body.
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
};

TEST_F(HostExecutor, ServesQueuedRequestsInOrder) {
  auto spawned = spawn_js_executor(std::nullopt, options());
  // Declared after `spawned` and so destroyed before it: the sender goes first, then the thread's
  // owner.
  JsExecutorClient client(std::move(spawned.sender));
  asio::io_context io;
  std::vector<std::optional<Result<json::Value, ServerError>>> results(8);
  for (int i = 0; i < 8; ++i) {
    // `co_spawn` keeps the lambda until its coroutine ends, so the copied `i` stays valid. The
    // captured references are good because `io.run()` returns only after all eight calls have
    // finished.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // Each script appends its own number and answers the new length, so call `i` gets `i +
          // 1` only if exactly `i` calls ran before it.
          results[i] = co_await client.execute_script(
              "order", "(globalThis.order = globalThis.order || []).push(" + std::to_string(i) + "); order.length");
        },
        asio::detached);
  }
  io.run();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(text_of(*results[i]), std::to_string(i + 1));
  auto order = await_on_test_thread(client.execute_script("read", "order.join(',')"));
  EXPECT_EQ(text_of(order), "\"0,1,2,3,4,5,6,7\"");
}

TEST_F(HostExecutor, RacingFirstCallsStartOneThread) {
  auto handle = create_js_runtime(EnvMap{{"A", "1"}}, options());
  // Ten calls on four threads compete to be the first use of a runtime that has not started yet;
  // one build and generation 1 show that they shared a single start.
  asio::thread_pool pool(4);
  std::vector<std::future<void>> done;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    done.push_back(asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto r = co_await execute_script_with_timeout(handle, "race", "1");
          if (r) ++ok;
        },
        asio::use_future));
  }
  // Waits for every call before the locals that the coroutines refer to go out of scope.
  for (auto& f : done) f.get();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(builds->load(), 1);
  EXPECT_EQ(handle.current_generation(), 1u);
}

TEST_F(HostExecutor, CallExpiringOnTheMutexIsNeverQueued) {
  auto handle = create_js_runtime(EnvMap{}, options());
  // The copy uses the same runtime but has a limit of its own, so 50 ms applies to the second call
  // only.
  JsRuntimeHandle impatient = handle;
  impatient.timeout_ms = 50;
  asio::io_context io;
  std::optional<Result<json::Value, ServerError>> busy, waiting;
  // Both calls run on one io_context, and this one is spawned first, so it takes the runtime
  // before the impatient call asks for it. Its script spins for 300 ms, well past the other's 50
  // ms.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        busy = co_await execute_script_with_timeout(handle, "busy",
                                                    "const t = Date.now(); while (Date.now() - t < 300) {} 1");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        waiting = co_await execute_script_with_timeout(impatient, "waiting", "globalThis.waitingRan = true");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(text_of(*busy), "1");
  ASSERT_FALSE(*waiting);
  EXPECT_EQ(waiting->error().message(), "Script execution timed out after 50 ms");
  // Had the expired script been queued after all, it would have run before this one and the type
  // would be "boolean".
  EXPECT_EQ(text_of(run(handle, "check", "typeof globalThis.waitingRan")), "\"undefined\"");
  // Giving up while waiting must not restart the runtime, unlike the running script that times out
  // in the next test.
  EXPECT_EQ(handle.current_generation(), 1u);
}

TEST_F(HostExecutor, TimeoutTextsAndRunawayTermination) {
  auto handle = create_js_runtime(EnvMap{}, options());
  // Starts the thread under the default limit, so that start-up does not eat into the 200 ms set
  // next, and leaves a global whose loss will reveal the restart.
  ASSERT_TRUE(run(handle, "warm", "globalThis.survivor = 1; 1"));
  handle.timeout_ms = 200;
  auto runaway = run(handle, "runaway", "while (true) {}");
  ASSERT_FALSE(runaway);
  EXPECT_EQ(runaway.error().kind(), ServerError::Kind::Timeout);
  EXPECT_EQ(runaway.error().message(), "Script execution timed out after 200 ms");

  // The next request is served, by a new generation that lost the globals.
  handle.timeout_ms = kDefaultJsTimeoutMs;
  EXPECT_EQ(text_of(run(handle, "after", "typeof globalThis.survivor")), "\"undefined\"");
  EXPECT_EQ(handle.current_generation(), 2u);
  EXPECT_TRUE(console.out_has("[KELP_RUNTIME] Restarting JS runtime due to error or forced restart"));

  // A limit of 0 expires before any reply; the texts name the target.
  handle.timeout_ms = 0;
  // The query part of the specifier must appear unchanged in the timeout text.
  auto add = await_on_test_thread(add_module_with_timeout(handle, "file:///kelp_component/x.js?v=2", "1"));
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().kind(), ServerError::Kind::Timeout);
  EXPECT_EQ(add.error().message(), "Adding module (only) to loader timed out after 0 ms for file:///kelp_component/x.js?v=2");
  auto clear = await_on_test_thread(clear_caches_with_timeout(handle, "Card"));
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().message(), "Clearing module loader caches timed out after 0 ms for Card");
}

TEST_F(HostExecutor, RestartRulesAndTheirLines) {
  auto handle = create_js_runtime(std::nullopt, options());
  // A restart text inside a successful result triggers nothing.
  EXPECT_EQ(text_of(run(handle, "ok", "'Module already evaluated'")), "\"Module already evaluated\"");
  // The restart texts are looked for in failures only; here the same words are a script's ordinary
  // value.
  EXPECT_EQ(handle.current_generation(), 1u);

  // A critical script error is answered but does not restart.
  auto critical = run(handle, "crit", "throw new Error('thread panicked')");
  ASSERT_FALSE(critical);
  EXPECT_EQ(critical.error().kind(), ServerError::Kind::JsRuntime);
  EXPECT_TRUE(critical.error().message().starts_with("Critical runtime error: ")) << critical.error().message();
  EXPECT_EQ(handle.current_generation(), 1u);

  // A failure holding a restart text answers the restart message and restarts.
  auto restart = run(handle, "again", "throw new Error('Module already evaluated')");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().kind(), ServerError::Kind::JsRuntime);
  EXPECT_EQ(restart.error().message(), "Runtime is being restarted for stability. Please retry your request.");
  EXPECT_TRUE(run(handle, "next", "1"));
  // Read after a further request, because the failed call may be answered before the new instance
  // is in place.
  EXPECT_EQ(handle.current_generation(), 2u);

  // An error thrown by a timer after the request has its reply: warning on
  // standard error, then a new generation. The timer, due after the
  // after-request run's cap, fires between requests.
  EXPECT_EQ(text_of(run(handle, "late", "setTimeout(() => { throw new Error('late boom'); }, 1500); 7")), "7");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The error comes from a timer, so no reply announces it and the generation is polled instead.
  // If it never reaches 3, the loop gives up after ten seconds and the check below fails.
  while (handle.current_generation() < 3u && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(run(handle, "next", "1"));
  EXPECT_EQ(handle.current_generation(), 3u);
  EXPECT_TRUE(console.err_has("[KELP_WARN] Event loop error: "));
  EXPECT_TRUE(console.err_has("late boom"));
  EXPECT_EQ(console.out().size(), 2u);  // two restart lines, nothing else
}

TEST_F(HostExecutor, NeverEndingIntervalDoesNotBlockTheQueue) {
  auto handle = create_js_runtime(std::nullopt, options());
  // The script's value is the trailing 1; the interval is left running with `ticks` as its visible
  // trace.
  EXPECT_EQ(text_of(run(handle, "interval", "globalThis.ticks = 0; setInterval(() => ticks++, 5); 1")), "1");
  // Nothing but the interval is pending, so no run waits it out; it keeps
  // firing during later requests.
  auto later = run(handle, "promise_test_later",
                   "new Promise((r) => { const check = () => (ticks >= 3 ? r(ticks >= 3) : setTimeout(check, 1)); "
                   "check(); })");
  EXPECT_EQ(text_of(later), "true");
  EXPECT_EQ(handle.current_generation(), 1u);
}

TEST_F(HostExecutor, BuildFailuresAreReportedAndAnswered) {
  auto o = options();
  // The only extension depends on one that is not in the list, so every build attempt fails in the
  // same way.
  o.extensions = [] {
    Extension broken;
    broken.name = "broken";
    broken.dependencies = {"missing"};
    return std::vector<Extension>{broken};
  };
  // Keeps the pause between attempts short so that the test does not wait on it.
  o.build_retry_pause = std::chrono::milliseconds(1);
  auto handle = create_js_runtime(std::nullopt, o);
  auto r = run(handle, "x", "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ServerError::Kind::JsRuntime);
  EXPECT_TRUE(r.error().message().starts_with("Failed to create JS runtime: ")) << r.error().message();
  EXPECT_TRUE(console.err_has("[KELP_ERROR] Failed to create JS runtime: "));
}

TEST_F(HostExecutor, QueuedRequestsAreServedBeforeTheThreadEnds) {
  auto o = options();
  std::vector<async::OneShotReceiver<Result<json::Value, ServerError>>> answers;
  std::unique_ptr<JsExecutorThread> thread;
  {
    // `sender` lives only in this block, while the thread's owner moves to the outer scope so that
    // it can still be questioned after the queue has closed.
    auto [sender, started] = spawn_js_executor(std::nullopt, o);
    thread = std::move(started);
    for (int i = 0; i < 3; ++i) {
      // The reply end travels with the request and the answer end stays here, so results can be
      // collected once the sender is gone.
      auto [reply, answer] = async::make_oneshot<Result<json::Value, ServerError>>();
      answers.push_back(std::move(answer));
      // The last leaves a timer running for ever; it must not keep the thread alive.
      std::string code = i == 2 ? "setInterval(() => {}, 5), 2" : std::to_string(i);
      // Waits only until the request is queued, not until it has run. For `i` = 2 the comma
      // expression starts the interval and still yields 2, so all three answers equal their index.
      auto queued = await_on_test_thread(sender.send(JsRequest{ExecuteScript{"q", std::move(code), std::move(reply)}}));
      ASSERT_TRUE(queued);
    }
  }  // the last sender goes with the requests still queued
  for (int i = 0; i < 3; ++i) {
    // Two layers are checked: whether a reply was sent at all, then what it holds.
    auto r = answers[i].receive_blocking();
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(*r), std::to_string(i));
  }
  // The thread ends, dropping its generation.
  EXPECT_TRUE(thread->ended_within(std::chrono::seconds(10)));
  EXPECT_TRUE(loaders.all_gone());
  EXPECT_TRUE(console.out().empty());
  // Turns each unexpected error line into a failure that shows its text.
  for (const auto& line : console.err()) ADD_FAILURE() << line;
}

TEST_F(HostExecutor, ShutdownStopsAndJoinsTheThreadWithoutAwaitingRequests) {
  struct Case {
    const char* what;
    const char* code;
  };
  const Case cases[] = {
      {"a live interval", "setInterval(() => {}, 1), 1"},
      {"a spinning script", "for (;;) {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto handle = create_js_runtime(std::nullopt, options());
    // Makes sure the thread is running before the shutdown, since the handle starts it only on
    // first use.
    ASSERT_TRUE(run(handle, "warm", "1"));
    // Handle and code are captured by value because the spinning call is still suspended when
    // `run_for` returns. Its coroutine lives until `io` is destroyed, which is after the local
    // `handle`.
    asio::co_spawn(
        io,
        [handle, code = std::string(c.code)]() -> asio::awaitable<void> {
          (void)co_await execute_script_with_timeout(handle, "work", code);
        },
        asio::detached);
    io.run_for(std::chrono::milliseconds(50));  // the call is in flight
    handle.runtime->shutdown();
    // The local handle still exists here, so it is `shutdown()` itself, not the handle's
    // destruction, that must have joined the thread.
    EXPECT_TRUE(loaders.all_gone());
    EXPECT_FALSE(console.err_has("did not stop"));
  }
}

TEST_F(HostExecutor, ClosedQueueTexts) {
  // A bare channel with no thread behind it; destroying the receiver in the next block closes it
  // before anything is sent.
  auto [sender, receiver] = async::make_channel<JsRequest>(kRequestQueueCapacity);
  { auto gone = std::move(receiver); }
  JsExecutorClient client(std::move(sender));
  auto script = await_on_test_thread(client.execute_script("x", "1"));
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().message(), "JS executor channel closed");
  auto add = await_on_test_thread(client.add_module_only("s", "c"));
  ASSERT_FALSE(add);
  // The suffix tells which operation met the closed queue; the script call above has none.
  EXPECT_EQ(add.error().message(), "JS executor channel closed (add_module_only)");
}

}  // namespace
}  // namespace kelp::runtime
