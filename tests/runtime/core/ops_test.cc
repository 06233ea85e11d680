// Native ops: results, op errors with their classes, async settlement, op
// state and the resource table.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime_test_support.h"

namespace kelp::runtime {
namespace {

using testing::eval;
using testing::make_runtime;
using testing::run_loop;

// The test keeps its own shared_ptr to the counter, so closed can still be read after the table
// has closed the resource.
struct Counter : Resource {
  int value = 0;
  bool closed = false;
  std::string name() const override { return "counter"; }
  void close() override { closed = true; }
};

// The script picks the error class by name. An error from string_arg is passed on as it is, which
// lets an exception thrown by the argument's toString reach the script unchanged.
OpResult op_fail(OpCall& call) {
  auto cls = call.string_arg(0);
  if (!cls) return Err(cls.error());
  return Err(OpError::of_class(cls.value(), "failed as " + cls.value()));
}

// The argument must be a number and the id must be found in the table as a Counter before the
// count changes. The increment comes first, so a new counter gives 1.
OpResult op_counter_add(OpCall& call) {
  auto id = call.number_arg(0);
  if (!id) return Err(id.error());
  auto counter = call.resources().get<Counter>(static_cast<ResourceId>(id.value()));
  if (!counter) return Err(counter.error());
  return v8::Number::New(call.isolate(), ++counter.value()->value);
}

// Resolves with its argument doubled, from another thread.
Result<void, OpError> op_double_later(OpCall& call, PendingOp pending) {
  // Returning an error rejects the promise rather than throwing at the call, as the
  // op_double_later("x") entry in AsyncOpsSettleWhileTheLoopRuns shows.
  auto n = call.number_arg(0);
  if (!n) return Err(n.error());
  // Just the number and the PendingOp go to the thread. The V8 value is made inside the closure
  // given to settle, which is handed the isolate, because an isolate may be used by one thread at
  // a time.
  std::thread([pending = std::move(pending), v = n.value()]() mutable {
    pending.settle([v](v8::Isolate* isolate, v8::Local<v8::Context>) -> OpResult {
      return v8::Number::New(isolate, v * 2);
    });
  }).detach();
  return Ok{};
}

Result<void, OpError> op_reject_later(OpCall& call, PendingOp pending) {
  auto cls = call.string_arg(0);
  if (!cls) return Err(cls.error());
  // The op is rejected before the function returns, and the script still sees an ordinary rejected
  // promise.
  pending.reject(OpError::of_class(cls.value(), "later"));
  return Ok{};
}

// The PendingOp is destroyed unsettled, which rejects the promise with 'Async op was dropped
// before it completed'.
Result<void, OpError> op_forget(OpCall&, PendingOp) { return Ok{}; }

// Parks its promise in the op state until the test settles it.
struct ParkedOp {
  std::optional<PendingOp> op;
};

Result<void, OpError> op_park(OpCall& call, PendingOp pending) {
  // Needs the ParkedOp that op_state_init stores in test_ops(); without it try_borrow returns
  // null. A second op_park replaces the handle kept from the first.
  call.state().try_borrow<ParkedOp>()->op.emplace(std::move(pending));
  return Ok{};
}

Extension test_ops() {
  Extension ext;
  ext.name = "test_ops";
  ext.ops = {OpDecl::make_sync("op_fail", op_fail), OpDecl::make_sync("op_counter_add", op_counter_add),
             OpDecl::make_async("op_double_later", op_double_later),
             OpDecl::make_async("op_reject_later", op_reject_later), OpDecl::make_async("op_forget", op_forget),
             OpDecl::make_async_unref("op_park", op_park)};
  ext.op_state_init = [](OpState& state) { state.put(ParkedOp{}); };
  return ext;
}

// describe() joins the constructor name, name, message and instanceof check with bars. NotFound is
// registered as a class, Custom as a builder that returns a plain Error renamed Built, so its line
// starts with Error|Built.
const char* kDescribe = R"(
  globalThis.describe = (f) => { try { f(); return "no error"; }
    catch (e) { return `${e.constructor.name}|${e.name}|${e.message}|${e instanceof Error}`; } };
  class NotFound extends Error { constructor(m) { super(m); this.name = "NotFound"; } }
  Kelp.core.registerErrorClass("NotFound", NotFound);
  Kelp.core.registerErrorBuilder("Custom", (m) => { const e = new Error(m); e.name = "Built"; return e; });
)";

TEST(Ops, SyncOpErrorsAreThrownWithTheirClass) {
  auto rt = make_runtime({test_ops()});
  eval(*rt, kDescribe);
  // BadResource and toString are not registered by kDescribe. Ordinary objects also inherit a
  // toString property, so a plain lookup by class name would find a function that is no error
  // class.
  struct Case {
    const char* cls;
    const char* expected;
  } cases[] = {
      {"Error", "Error|Error|failed as Error|true"},
      {"TypeError", "TypeError|TypeError|failed as TypeError|true"},
      {"RangeError", "RangeError|RangeError|failed as RangeError|true"},
      {"BadResource", "BadResource|BadResource|failed as BadResource|true"},
      {"NotFound", "NotFound|NotFound|failed as NotFound|true"},
      {"Custom", "Error|Built|failed as Custom|true"},
      {"toString", "toString|toString|failed as toString|true"},
  };
  for (auto& c : cases)
    EXPECT_EQ(eval(*rt, std::string("describe(() => Kelp.core.ops.op_fail('") + c.cls + "'))"), c.expected);
  // A throwing ToString propagates unchanged.
  EXPECT_EQ(eval(*rt, "describe(() => Kelp.core.ops.op_fail({ toString() { throw new SyntaxError('mine'); } }))"),
            "SyntaxError|SyntaxError|mine|true");
  // The display text of an uncaught op error names the class.
  auto r = rt->execute_script("t.js", "Kelp.core.ops.op_fail('BadResource')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("Uncaught BadResource: failed as BadResource", 0), 0u) << r.error().display();
}

TEST(Ops, ResourceTableAndBadResourceId) {
  auto rt = make_runtime({test_ops()});
  eval(*rt, kDescribe);
  auto counter = std::make_shared<Counter>();
  ResourceId id = rt->resources().add(counter);
  std::string call = "Kelp.core.ops.op_counter_add(" + std::to_string(id) + ")";
  // The script's value is that of its second call, after the counter went from 1 to 2.
  EXPECT_EQ(eval(*rt, call + "; " + call), "2");
  EXPECT_EQ(eval(*rt, "describe(() => Kelp.core.ops.op_counter_add(9999))"), "BadResource|BadResource|Bad resource ID|true");
  EXPECT_EQ(eval(*rt, "describe(() => Kelp.core.ops.op_counter_add('x'))"), "TypeError|TypeError|expected number|true");
  ASSERT_TRUE(rt->resources().close(id));
  EXPECT_TRUE(counter->closed);
  EXPECT_EQ(eval(*rt, "describe(() => " + call + ")"), "BadResource|BadResource|Bad resource ID|true");
  // Closing ends the id's life: the op above reports the same error as for an unknown id, and a
  // second close returns false.
  EXPECT_FALSE(rt->resources().close(id));
}

TEST(Ops, AsyncOpsSettleWhileTheLoopRuns) {
  auto rt = make_runtime({test_ops()});
  eval(*rt, kDescribe);
  eval(*rt, R"(
    globalThis.log = [];
    const note = (p) => p.then((v) => log.push("ok:" + v), (e) => log.push(`err:${e.name}:${e.message}`));
    note(Kelp.core.ops.op_double_later(21));
    note(Kelp.core.ops.op_reject_later("NotFound"));
    note(Kelp.core.ops.op_double_later("x"));
    note(Kelp.core.ops.op_forget());
  )");
  EXPECT_FALSE(rt->idle());
  EXPECT_EQ(run_loop(*rt), "");
  EXPECT_TRUE(rt->idle());
  // Sorted, as op_double_later settles from another thread at a time that is not fixed.
  EXPECT_EQ(eval(*rt, "log.sort().join(',')"),
            "err:Error:Async op was dropped before it completed,err:NotFound:later,err:TypeError:expected number,ok:42");
}

TEST(Ops, AnUnrefOpDoesNotKeepTheLoopAliveButStillSettles) {
  using namespace std::chrono_literals;
  auto rt = make_runtime({test_ops()});
  eval(*rt, "globalThis.got = []; Kelp.core.ops.op_park().then((v) => got.push(v));");
  // Only the unref'd op is pending: the loop is idle and a plain run ends at once.
  EXPECT_TRUE(rt->idle());
  EXPECT_TRUE(rt->idle_but_repeating_timers());
  auto plain = run_blocking(*rt, rt->run_event_loop_for(60000ms));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.value(), LoopOutcome::Idle);
  EXPECT_EQ(eval(*rt, "got.length"), "0");

  // A run waiting for a condition keeps waiting for it; the op settles from
  // another thread.
  auto parked = std::move(*rt->op_state().try_borrow<ParkedOp>()->op);
  std::thread([parked = std::move(parked)]() mutable {
    parked.settle([](v8::Isolate* isolate, v8::Local<v8::Context>) -> OpResult { return v8::Number::New(isolate, 7); });
  }).detach();
  // The condition decides here: the loop counts as idle while just the unref'd op is pending, yet
  // the run must wait for the thread.
  auto until = run_blocking(*rt, rt->run_event_loop_for(60000ms, [&] { return eval(*rt, "got.length") == "1"; }));
  ASSERT_TRUE(until);
  EXPECT_EQ(until.value(), LoopOutcome::Idle);
  EXPECT_EQ(eval(*rt, "got.join()"), "7");

  // A ref'd op next to it still keeps the loop alive.
  eval(*rt, "Kelp.core.ops.op_park(); Kelp.core.ops.op_double_later(1).then((v) => got.push(v));");
  EXPECT_FALSE(rt->idle());
  EXPECT_EQ(run_loop(*rt), "");
  // 1 doubled gives the 2. The second op_park stays unsettled and adds nothing.
  EXPECT_EQ(eval(*rt, "got.join()"), "7,2");
  EXPECT_TRUE(rt->idle());
}

TEST(OpState, PutBorrowTakeByType) {
  OpState state;
  EXPECT_EQ(state.try_borrow<int>(), nullptr);
  state.put(1);
  state.put(std::string("text"));
  state.put(2);  // replaces
  ASSERT_NE(state.try_borrow<int>(), nullptr);
  EXPECT_EQ(*state.try_borrow<int>(), 2);
  *state.try_borrow<std::string>() += "!";
  // take moves the value out and removes the entry, so the second take below is empty, while the
  // int is left alone.
  EXPECT_EQ(state.take<std::string>(), std::optional<std::string>("text!"));
  EXPECT_FALSE(state.has<std::string>());
  EXPECT_FALSE(state.take<std::string>().has_value());
  EXPECT_TRUE(state.has<int>());
}

}  // namespace
}  // namespace kelp::runtime
