/*
 * Starts a JavaScript executor on first use and passes operations on to its client. Pending
 * operations share the state through a shared_ptr, so it lives on while they run. Simple
 * operations go through forward(), which makes sure a client exists, takes the mutex, copies the
 * client pointer and then either drops the lock or keeps it until the reply. The timed script
 * calls take the lock themselves, so that waiting and starting count against their limit. Shutdown
 * uses a separate thread mutex; once it has run, keep() stores no client, and an operation that
 * finds none answers an error.
 */
#include "runtime/host/lazy_runtime.h"

#include "runtime/host/executor.h"
#include "runtime/host/executor_client.h"
#include "util/async_mutex.h"
#include "util/timeout.h"

namespace kelp::runtime {
namespace detail {

// `options`, `env` and `with_env` are filled in by make_state() and only read afterwards, which is
// why start() may read them without the mutex.
struct LazyState {
  async::AsyncMutex mutex;
  std::shared_ptr<JsExecutorClient> client;  // guarded by `mutex`
  ExecutorOptions options;
  std::optional<EnvMap> env;
  // Decides whether the thread is started under `mutex` and whether script calls keep the mutex
  // after fetching the client.
  bool with_env = false;
  // The client's thread. Guarded by `thread_mutex`, as the owner's
  // destructor cannot wait for `mutex`.
  std::mutex thread_mutex;
  std::unique_ptr<JsExecutorThread> thread;
  // Guarded by `thread_mutex` and never cleared, so a start that finishes after shutdown is
  // noticed by keep().
  bool shut_down = false;
};

}  // namespace detail

namespace {

using detail::LazyState;

// The map is copied rather than moved because the state is const here.
SpawnedJsExecutor start(const LazyState& s) {
  std::optional<EnvMap> env;
  if (s.with_env) env = s.env;
  return spawn_js_executor(std::move(env), s.options);
}

// Under `mutex`. After shutdown nothing is kept and the thread is stopped.
void keep(LazyState& s, SpawnedJsExecutor started) {
  // The flag is tested and the thread stored under one lock, so shutdown() either finds the thread
  // to stop or has already set the flag that makes this return early.
  std::lock_guard lock(s.thread_mutex);
  if (s.shut_down) return;
  s.client = std::make_shared<JsExecutorClient>(std::move(started.sender));
  s.thread = std::move(started.thread);
}

// With a map, the mutex is held across the start, so a second first call waits and then finds the
// client. Without one, the start runs between two separate locks, so the client has to be checked
// again before storing.
boost::asio::awaitable<void> ensure_js_executor(std::shared_ptr<LazyState> s) {
  if (s->with_env) {
    auto guard = co_await s->mutex.lock();
    if (!s->client) keep(*s, start(*s));
    co_return;
  }
  {
    auto guard = co_await s->mutex.lock();
    if (s->client) co_return;
  }
  auto started = start(*s);
  auto guard = co_await s->mutex.lock();
  // A racing first call may have stored its client meanwhile; ours is then
  // dropped, and its thread stopped.
  if (!s->client) keep(*s, std::move(started));
}

// The lock, with the client started.
boost::asio::awaitable<async::AsyncMutex::Guard> lock_started(std::shared_ptr<LazyState> s) {
  // The lock used for starting is released by the time this returns, hence the second lock. The
  // client can still be null after a shutdown, so callers must check it.
  co_await ensure_js_executor(s);
  co_return co_await s->mutex.lock();
}

// Runs one operation on the client; `hold` keeps the mutex until the reply.
template <class T, class Call>
JsOp<T> forward(std::shared_ptr<LazyState> s, Call call, bool hold) {
  co_await ensure_js_executor(s);
  auto guard = co_await s->mutex.lock();
  // Reached when shutdown came before a client was stored.
  if (!s->client) co_return Err(ServerError::js_execution("Runtime not initialized"));
  // Copied while the mutex is held, because the field must not be read after the unlock below.
  std::shared_ptr<JsRuntimeInterface> client = s->client;
  if (!hold) guard.unlock();
  co_return co_await call(*client);
}

std::shared_ptr<LazyState> make_state(ExecutorOptions options, std::optional<EnvMap> env, bool with_env) {
  auto s = std::make_shared<LazyState>();
  s->options = std::move(options);
  s->env = std::move(env);
  s->with_env = with_env;
  return s;
}

}  // namespace

namespace detail {

LazyRuntimeBase::LazyRuntimeBase(ExecutorOptions options, std::optional<EnvMap> env, bool with_env)
    : state_(make_state(std::move(options), std::move(env), with_env)) {}

void LazyRuntimeBase::shutdown() {
  // The thread is taken out under the lock but stopped outside it, so a concurrent keep() need not
  // wait for the stop. A second call finds a null pointer and stops nothing.
  std::unique_ptr<JsExecutorThread> thread;
  {
    std::lock_guard lock(state_->thread_mutex);
    state_->shut_down = true;
    thread = std::move(state_->thread);
  }
  if (thread) thread->stop();
}

std::shared_ptr<const GenerationCounter> LazyRuntimeBase::generation() const { return state_->options.generation; }

// LazyJsRuntime (no map) awaits execute_script and add_module_to_loader
// without the mutex; every other call holds it until its reply.
JsOp<json::Value> LazyRuntimeBase::execute_script(std::string name, std::string script) {
  // The arguments move into the lambda because the call runs later, inside the coroutine. It moves
  // them out again, so it can be invoked only once.
  return forward<json::Value>(
      state_, [n = std::move(name), c = std::move(script)](JsRuntimeInterface& r) mutable {
        return r.execute_script(std::move(n), std::move(c));
      },
      state_->with_env);
}
boost::asio::awaitable<std::optional<Result<json::Value, ServerError>>> LazyRuntimeBase::execute_script_within(
    std::string name, std::string script, std::chrono::milliseconds limit, ScriptGuard script_guard) {
  // A started client behind a free lock bounds the call itself; otherwise
  // the whole call, waits for the lock and the start included, races the
  // limit.
  const auto start = std::chrono::steady_clock::now();
  // From here on the coroutine uses `s` and not `this`.
  std::shared_ptr<LazyState> s = state_;
  auto guard = s->mutex.try_lock();
  if (!guard || !s->client) {
    // A lock obtained while there is no client must be released first: lock_started() takes the
    // same mutex and would otherwise wait for this very guard.
    guard.unlock();
    auto locked = co_await async::with_timeout(lock_started(s), limit);
    // The limit ran out before the client was reached, so no script was sent.
    if (!locked) co_return std::nullopt;
    guard = std::move(*locked);
  }
  if (!s->client) co_return Err(ServerError::js_execution("Runtime not initialized"));
  std::shared_ptr<JsExecutorClient> client = s->client;
  if (!s->with_env) guard.unlock();
  // With a limit of 500 ms and 120 ms spent here, the client gets 380 ms; with 620 ms spent it
  // gets 0, not a negative limit.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_return co_await client->execute_script_within(std::move(name), std::move(script),
                                                   spent < limit ? limit - spent : std::chrono::milliseconds(0),
                                                   std::move(script_guard), std::move(guard));
}
boost::asio::awaitable<SequenceOutcome> LazyRuntimeBase::execute_script_sequence(std::vector<SequenceStep> steps,
                                                                               std::chrono::milliseconds step_limit) {
  // As execute_script_within: the wait for the lock and the start counts
  // against the first step's limit.
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<LazyState> s = state_;
  auto guard = s->mutex.try_lock();
  if (!guard || !s->client) {
    guard.unlock();
    auto locked = co_await async::with_timeout(lock_started(s), step_limit);
    if (!locked) {
      SequenceOutcome outcome;
      // Index 0 is the first step, whose time was used up by the wait; no answers are recorded.
      outcome.timed_out = 0;
      co_return outcome;
    }
    guard = std::move(*locked);
  }
  if (!s->client) {
    SequenceOutcome outcome;
    // The error stands as the first step's answer, as if the sequence had stopped there.
    outcome.answers.push_back(Err(ServerError::js_execution("Runtime not initialized")));
    co_return outcome;
  }
  std::shared_ptr<JsExecutorClient> client = s->client;
  if (!s->with_env) guard.unlock();
  // The start time is passed instead of a reduced limit, since only the first step pays for the
  // wait: with a 200 ms limit and 50 ms spent, it has 150 ms left and the second step has 200.
  co_return co_await client->execute_script_sequence_since(std::move(steps), step_limit, start, std::move(guard));
}
// With a map the mutex stays taken for the whole promise wait, until the settled value is back;
// without one it is released before the call.
JsOp<json::Value> LazyRuntimeBase::execute_script_awaited(std::string name, std::string script,
                                                         std::uint64_t await_ms) {
  return forward<json::Value>(
      state_, [n = std::move(name), c = std::move(script), await_ms](JsRuntimeInterface& r) mutable {
        return r.execute_script_awaited(std::move(n), std::move(c), await_ms);
      },
      state_->with_env);
}
JsOp<json::Value> LazyRuntimeBase::execute_function(std::string function_name, json::Array args) {
  return forward<json::Value>(
      state_, [f = std::move(function_name), a = std::move(args)](JsRuntimeInterface& r) mutable {
        return r.execute_function(std::move(f), std::move(a));
      },
      true);
}
JsOp<void> LazyRuntimeBase::execute_script_streaming(std::string name, std::string script, wire::ChunkSender sender) {
  return forward<void>(
      state_, [n = std::move(name), c = std::move(script), x = std::move(sender)](JsRuntimeInterface& r) mutable {
        return r.execute_script_streaming(std::move(n), std::move(c), std::move(x));
      },
      true);
}
JsOp<void> LazyRuntimeBase::add_module_to_loader(std::string component_id) {
  return forward<void>(
      state_, [i = std::move(component_id)](JsRuntimeInterface& r) mutable { return r.add_module_to_loader(std::move(i)); },
      state_->with_env);
}
JsOp<std::size_t> LazyRuntimeBase::load_es_module(std::string component_id) {
  return forward<std::size_t>(
      state_, [i = std::move(component_id)](JsRuntimeInterface& r) mutable { return r.load_es_module(std::move(i)); },
      true);
}
JsOp<json::Value> LazyRuntimeBase::evaluate_module(std::size_t module_id) {
  return forward<json::Value>(state_, [module_id](JsRuntimeInterface& r) { return r.evaluate_module(module_id); }, true);
}
JsOp<json::Value> LazyRuntimeBase::get_module_namespace(std::size_t module_id) {
  return forward<json::Value>(
      state_, [module_id](JsRuntimeInterface& r) { return r.get_module_namespace(module_id); }, true);
}
JsOp<void> LazyRuntimeBase::add_module_only(std::string specifier, std::string code) {
  return forward<void>(
      state_, [s = std::move(specifier), c = std::move(code)](JsRuntimeInterface& r) mutable {
        return r.add_module_only(std::move(s), std::move(c));
      },
      true);
}
JsOp<void> LazyRuntimeBase::clear_caches(std::string component_id) {
  return forward<void>(
      state_, [i = std::move(component_id)](JsRuntimeInterface& r) mutable { return r.clear_caches(std::move(i)); },
      true);
}

}  // namespace detail

LazyJsRuntime::LazyJsRuntime(ExecutorOptions options) : LazyRuntimeBase(std::move(options), std::nullopt, false) {}

// The flag is true even for an empty map, so the locking follows the type and not the map's
// contents.
LazyJsRuntimeWithEnv::LazyJsRuntimeWithEnv(EnvMap env, ExecutorOptions options)
    : LazyRuntimeBase(std::move(options), std::move(env), true) {}

}  // namespace kelp::runtime
