// The event loop on the JavaScript thread. Timers and async-op completions
// arrive as io_context handlers and queue "ready" tasks; JavaScript runs
// only while a loop run (or an evaluation) drives those tasks, each followed
// by a microtask checkpoint and the unhandled-rejection check.
#include <libplatform/libplatform.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/core/platform.h"
#include "runtime/core/runtime_impl.h"

namespace kelp::runtime {

namespace ft = failure_text;

namespace {
// While work is pending the loop still looks in this often, for tasks that
// V8 posts to its own message loop.
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// Rejection handlers may cause further rejections; bound the rounds per turn.
constexpr int kMaxRejectionRounds = 100;
}  // namespace

void on_promise_reject(v8::PromiseRejectMessage message) {
  auto promise = message.GetPromise();
  auto* isolate = promise->GetIsolate();
  auto& impl = Runtime::Impl::from(isolate);
  switch (message.GetEvent()) {
    case v8::kPromiseRejectWithNoHandler:
      impl.rejections.push_back({v8::Global<v8::Promise>(isolate, promise),
                                 v8::Global<v8::Value>(isolate, message.GetValue())});
      break;
    case v8::kPromiseHandlerAddedAfterReject: {
      auto before = impl.rejections.size();
      std::erase_if(impl.rejections, [&](const PendingRejection& r) { return r.promise == promise; });
      if (before == impl.rejections.size())
        impl.handled_late.push_back({v8::Global<v8::Promise>(isolate, promise),
                                     v8::Global<v8::Value>(isolate, promise->Result())});
      break;
    }
    default:
      break;
  }
}

// Exceptions no TryCatch saw: those thrown by microtasks.
void on_message(v8::Local<v8::Message> message, v8::Local<v8::Value> error) {
  auto& impl = Runtime::Impl::from(message->GetIsolate());
  impl.uncaught(error, message);
}

void Runtime::Impl::push_ready(std::function<void()> task) { ready.push_back(std::move(task)); }

void Runtime::Impl::wake() {
  if (waiting) waiting->cancel();
}

void Runtime::Impl::uncaught(v8::Local<v8::Value> exception, v8::Local<v8::Message> message) {
  if (!report_exception.IsEmpty()) {
    v8::TryCatch tc(isolate);
    v8::Local<v8::Value> argv[] = {exception};
    v8::Local<v8::Value> handled;
    if (report_exception.Get(isolate)->Call(ctx(), v8::Undefined(isolate), 1, argv).ToLocal(&handled) &&
        handled->BooleanValue(isolate))
      return;
  }
  if (!loop_error) loop_error = CoreError(CoreError::Kind::Exception, self->exception_text(exception, message));
}

// The tick queue (process.nextTick) empties before the microtask queue runs;
// a tick that throws is reported and the ticks after it still run.
bool Runtime::Impl::run_ticks() {
  // Once termination cut them short, they wait to be dropped.
  if (tick_callback.IsEmpty() || ticks_stopped) return false;
  for (bool threw = false;; threw = true) {
    v8::TryCatch tc(isolate);
    v8::Local<v8::Value> ran;
    if (tick_callback.Get(isolate)->Call(ctx(), v8::Undefined(isolate), 0, nullptr).ToLocal(&ran))
      return threw || ran->IsTrue();
    if (tc.HasTerminated() || isolate->IsExecutionTerminating()) {
      ticks_stopped = true;
      return false;
    }
    auto e = tc.Exception();
    auto m = tc.Message();
    tc.Reset();
    uncaught(e, m);
  }
}

// Terminated work leaves no ticks behind, as V8 leaves no microtasks. With
// `keep_terminating` the termination stays in force for what follows; a
// drop that termination stopped is tried again later.
void Runtime::Impl::drop_ticks(bool keep_terminating) {
  if (tick_callback.IsEmpty()) return;
  if (keep_terminating) isolate->CancelTerminateExecution();
  {
    v8::TryCatch tc(isolate);
    v8::Local<v8::Value> argv[] = {v8::True(isolate)};
    if (!tick_callback.Get(isolate)->Call(ctx(), v8::Undefined(isolate), 1, argv).IsEmpty()) ticks_stopped = false;
  }
  if (keep_terminating) isolate->TerminateExecution();
}

void Runtime::Impl::end_of_task() {
  auto context = ctx();
  for (int round = 0; round < kMaxRejectionRounds; ++round) {
    // Ticks queued by microtasks run once those are done, then the
    // microtasks they queue, until both queues are empty.
    bool first = true;
    while (run_ticks() || first) {
      first = false;
      if (ticks_stopped) break;
      isolate->PerformMicrotaskCheckpoint();
      if (isolate->IsExecutionTerminating()) break;
    }
    if (isolate->IsExecutionTerminating()) {
      isolate->CancelTerminateExecution();
      drop_ticks(false);
      if (!loop_error) loop_error = CoreError(CoreError::Kind::Terminated, std::string(ft::kExecutionTerminated));
      return;
    }
    const bool requested = termination && termination->requested();
    if (ticks_stopped || requested) drop_ticks(requested);
    if (rejections.empty() && handled_late.empty()) return;
    auto pending = std::move(rejections);
    rejections.clear();
    auto late = std::move(handled_late);
    handled_late.clear();
    for (auto& r : pending) {
      auto promise = r.promise.Get(isolate);
      auto reason = r.reason.Get(isolate);
      if (!unhandled_rejection_handler.IsEmpty()) {
        v8::TryCatch tc(isolate);
        v8::Local<v8::Value> argv[] = {promise, reason};
        v8::Local<v8::Value> handled;
        if (unhandled_rejection_handler.Get(isolate)->Call(context, v8::Undefined(isolate), 2, argv).ToLocal(&handled)) {
          if (handled->BooleanValue(isolate)) continue;
        } else if (tc.HasCaught() && !tc.HasTerminated()) {
          auto e = tc.Exception();
          auto m = tc.Message();
          tc.Reset();
          uncaught(e, m);
          continue;
        }
      }
      if (!loop_error)
        loop_error = CoreError(CoreError::Kind::Exception, std::string(ft::kUncaughtInPromise) + describe(reason));
    }
    for (auto& r : late) {
      if (handled_rejection_handler.IsEmpty()) continue;
      v8::TryCatch tc(isolate);
      v8::Local<v8::Value> argv[] = {r.promise.Get(isolate), r.reason.Get(isolate)};
      discard(handled_rejection_handler.Get(isolate)->Call(context, v8::Undefined(isolate), 2, argv));
    }
  }
}

void Runtime::Impl::index_timer(std::uint64_t id, const Timer& timer, bool add) {
  if (!timer.ref || timer.repeat) return;
  if (add) {
    due_timers.emplace(timer.due, id);
    due_by_tag.emplace(timer.tag, timer.due, id);
  } else {
    due_timers.erase({timer.due, id});
    due_by_tag.erase({timer.tag, timer.due, id});
  }
}

void Runtime::Impl::track_op(std::uint64_t id, bool add) {
  if (add) {
    op_tags[id] = work_tag;
    ++ops_per_tag[work_tag];
    return;
  }
  auto it = op_tags.find(id);
  if (it == op_tags.end()) return;
  auto count = ops_per_tag.find(it->second);
  if (count != ops_per_tag.end() && --count->second == 0) ops_per_tag.erase(count);
  op_tags.erase(it);
}

void Runtime::Impl::arm_timer(std::uint64_t id) {
  auto it = timers.find(id);
  if (it == timers.end()) return;
  it->second->timer.expires_after(it->second->delay);
  it->second->due = it->second->timer.expiry();
  it->second->timer.async_wait([this, id, alive = std::weak_ptr<bool>(alive)](boost::system::error_code ec) {
    if (ec || alive.expired()) return;
    push_ready([this, id] { fire_timer(id); });
    wake();
  });
}

void Runtime::Impl::fire_timer(std::uint64_t id) {
  auto it = timers.find(id);
  if (it == timers.end()) return;
  auto callback = it->second->callback.Get(isolate);
  // What the callback starts is the work of whoever started the timer.
  work_tag = it->second->tag;
  if (it->second->repeat) {
    arm_timer(id);
  } else {
    if (it->second->ref) --ref_timers;
    index_timer(id, *it->second, false);
    timers.erase(it);
  }
  discard(callback->Call(ctx(), v8::Undefined(isolate), 0, nullptr));
}

Result<void, CoreError> Runtime::Impl::turn() {
  if (before_turn) before_turn();
  auto result = run_turn();
  if (after_turn && after_turn()) {
    // Stopped by the hook's own guard: only that callback ends; the run,
    // and the request it serves, go on.
    termination->forgive();
    if (!result && result.error().kind() == CoreError::Kind::Terminated) return Ok{};
  }
  return result;
}

Result<void, CoreError> Runtime::Impl::run_turn() {
  Scope scope(*self);
  auto tasks = std::move(ready);
  ready.clear();
  const std::uint64_t ambient = work_tag;
  while (!tasks.empty()) {
    auto task = std::move(tasks.front());
    tasks.pop_front();
    {
      v8::TryCatch tc(isolate);
      task();
      if (tc.HasTerminated() || isolate->IsExecutionTerminating()) {
        auto e = error_from(tc);
        if (!loop_error) loop_error = std::move(e);
      } else if (tc.HasCaught()) {
        auto e = tc.Exception();
        auto m = tc.Message();
        tc.Reset();
        uncaught(e, m);
      }
    }
    end_of_task();
    work_tag = ambient;
    if (loop_error) {
      // Keep what did not run for a later run.
      for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) ready.push_front(std::move(*it));
      break;
    }
  }
  if (!loop_error) {
    while (v8::platform::PumpMessageLoop(&v8_platform(), isolate)) {
    }
    end_of_task();
  }
  if (loop_error) {
    auto e = std::move(*loop_error);
    loop_error.reset();
    return Err(std::move(e));
  }
  return Ok{};
}

bool Runtime::idle() const {
  const Impl& i = *impl_;
  return i.ready.empty() && i.op_promises.size() == i.unref_ops.size() && i.ref_timers == 0 &&
         i.pending_imports == 0 && i.rejections.empty();
}

bool Runtime::idle_but_repeating_timers() const {
  const Impl& i = *impl_;
  if (!i.ready.empty() || i.op_promises.size() != i.unref_ops.size() || i.pending_imports != 0 ||
      !i.rejections.empty())
    return false;
  return i.due_timers.empty();
}

bool Runtime::settled_before(std::chrono::steady_clock::time_point horizon) const {
  const Impl& i = *impl_;
  if (!i.ready.empty() || i.op_promises.size() != i.unref_ops.size() || i.pending_imports != 0 ||
      !i.rejections.empty())
    return false;
  return i.due_timers.empty() || i.due_timers.begin()->first > horizon;
}

bool Runtime::settled_before(std::chrono::steady_clock::time_point horizon, std::uint64_t tag) const {
  const Impl& i = *impl_;
  // A timer's or op's own completion task keeps it listed until it ran, so
  // the ready queue need not be looked at.
  if (i.pending_imports != 0 || !i.rejections.empty() || i.ops_per_tag.contains(tag)) return false;
  auto first = i.due_by_tag.lower_bound({tag, Impl::Due::min(), 0});
  return first == i.due_by_tag.end() || std::get<0>(*first) != tag || std::get<1>(*first) > horizon;
}

void Runtime::set_work_tag(std::uint64_t tag) { impl_->work_tag = tag; }
std::uint64_t Runtime::work_tag() const { return impl_->work_tag; }

void Runtime::wake() { impl_->wake(); }

void Runtime::set_turn_hooks(std::function<void()> before, std::function<bool()> after) {
  impl_->before_turn = std::move(before);
  impl_->after_turn = std::move(after);
}

bool Runtime::has_unref_ops() const { return !impl_->unref_ops.empty(); }

boost::asio::awaitable<Result<LoopOutcome, CoreError>> Runtime::run_loop_until(
    std::function<bool()> until, std::optional<std::chrono::steady_clock::time_point> deadline) {
  Impl& i = *impl_;
  for (;;) {
    if (auto r = i.turn(); !r) co_return Err(r.error());
    if (i.termination->requested())
      co_return Err(CoreError(CoreError::Kind::Terminated, std::string(ft::kExecutionTerminated)));
    if (until && until()) co_return LoopOutcome::Idle;
    // Unref'd ops do not keep a plain run going, but a run that waits for
    // something in particular keeps waiting for them: they may bring it.
    if (idle() && !(until && !i.unref_ops.empty())) co_return LoopOutcome::Idle;
    auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) co_return LoopOutcome::DeadlineReached;
    if (!i.ready.empty()) continue;
    boost::asio::steady_timer timer(*i.io);
    auto wake_at = now + kPollInterval;
    if (deadline && *deadline < wake_at) wake_at = *deadline;
    timer.expires_at(wake_at);
    i.waiting = &timer;
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    i.waiting = nullptr;
  }
}

boost::asio::awaitable<Result<void, CoreError>> Runtime::run_event_loop() {
  auto r = co_await run_loop_until(nullptr);
  if (!r) co_return Err(r.error());
  co_return Ok{};
}

boost::asio::awaitable<Result<LoopOutcome, CoreError>> Runtime::run_event_loop_for(std::chrono::milliseconds limit,
                                                                                   std::function<bool()> until) {
  co_return co_await run_loop_until(std::move(until), std::chrono::steady_clock::now() + limit);
}

}  // namespace kelp::runtime
