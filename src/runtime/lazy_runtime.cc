/*
 * Puts off starting the JavaScript executor until the first operation, then forwards operations to
 * that one client. The public methods build a short-lived Ops, which wraps the arguments in a
 * callback for `forward`; that coroutine makes sure a client exists, takes it under the mutex and
 * awaits the callback. The mutex has two jobs: it guards the client pointer and, for operations
 * that hold it until their reply, it lets one run at a time. `with_env` decides both whether the
 * executor receives an environment map and how much of this is serialized.
 */
#include "runtime/lazy_runtime.h"

// GCC 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/executor_client.h"
#include "util/async_mutex.h"

namespace kelp::runtime {
namespace detail {

struct LazyState {
  async::AsyncMutex mutex;
  std::shared_ptr<JsRuntimeInterface> client;  // guarded by `mutex`
  ExecutorOptions options;
  std::optional<EnvMap> env;
  bool with_env = false;
};

}  // namespace detail

namespace {

using detail::LazyState;

std::shared_ptr<JsRuntimeInterface> new_client(const LazyState& s) {
  std::optional<EnvMap> env;
  if (s.with_env) env = s.env;
  return std::make_shared<JsExecutorClient>(spawn_js_executor(std::move(env), s.options));
}

boost::asio::awaitable<void> ensure_js_executor(std::shared_ptr<LazyState> s) {
  if (s->with_env) {
    // Starting the client under the lock makes simultaneous first calls wait here, so that just
    // one executor is spawned.
    auto guard = co_await s->mutex.lock();
    if (!s->client) s->client = new_client(*s);
    co_return;
  }
  {
    // This scope gives the mutex back before the client is built, so the start below does not
    // block other callers; the price is that two first calls may each build one.
    auto guard = co_await s->mutex.lock();
    if (s->client) co_return;
  }
  auto started = new_client(*s);
  auto guard = co_await s->mutex.lock();
  // A racing first call may have stored its client meanwhile; ours is then
  // dropped, and its thread ends on the closed queue.
  if (!s->client) s->client = std::move(started);
}

// Runs one operation on the client; `hold` keeps the mutex until the reply.
template <class T, class Call>
JsOp<T> forward(std::shared_ptr<LazyState> s, Call call, bool hold) {
  // Must come before the lock below, because it takes the same mutex itself and releases it on
  // return.
  co_await ensure_js_executor(s);
  auto guard = co_await s->mutex.lock();
  if (!s->client) co_return Err(ServerError::js_execution("Runtime not initialized"));
  // This copy keeps the client alive through the call once the mutex is released.
  std::shared_ptr<JsRuntimeInterface> client = s->client;
  if (!hold) guard.unlock();
  // With `hold`, the guard lives in the coroutine frame until the reply has arrived. A callback
  // may move its captured arguments out, so it is invoked once.
  co_return co_await call(*client);
}

std::shared_ptr<LazyState> make_state(ExecutorOptions options, std::optional<EnvMap> env, bool with_env) {
  auto s = std::make_shared<LazyState>();
  s->options = std::move(options);
  s->env = std::move(env);
  s->with_env = with_env;
  return s;
}

// The nine operations, shared by both lazy types; `lazy_release` marks the
// two that LazyJsRuntime awaits without the mutex.
struct Ops {
  std::shared_ptr<LazyState> s;
  // True when no environment map is used; negated, it becomes the `hold` argument.
  bool lazy_release;

  JsOp<json::Value> execute_script(std::string name, std::string script) {
    return forward<json::Value>(
        s, [n = std::move(name), c = std::move(script)](JsRuntimeInterface& r) mutable {
          return r.execute_script(std::move(n), std::move(c));
        },
        !lazy_release);
  }
  // Holds the mutex to the end in both lazy types. A LazyJsRuntime script call started meanwhile
  // waits too, since it needs the mutex briefly to fetch the client.
  JsOp<json::Value> execute_function(std::string fn, json::Array args) {
    return forward<json::Value>(
        s, [f = std::move(fn), a = std::move(args)](JsRuntimeInterface& r) mutable {
          return r.execute_function(std::move(f), std::move(a));
        },
        true);
  }
  JsOp<void> execute_script_streaming(std::string name, std::string script, rsc::ChunkSender sender) {
    return forward<void>(
        s, [n = std::move(name), c = std::move(script), x = std::move(sender)](JsRuntimeInterface& r) mutable {
          return r.execute_script_streaming(std::move(n), std::move(c), std::move(x));
        },
        true);
  }
  JsOp<void> add_module_to_loader(std::string id) {
    return forward<void>(
        s, [i = std::move(id)](JsRuntimeInterface& r) mutable { return r.add_module_to_loader(std::move(i)); },
        !lazy_release);
  }
  // The mutex covers one operation at a time, so other callers can get in between loading a module
  // and evaluating it.
  JsOp<std::size_t> load_es_module(std::string id) {
    return forward<std::size_t>(
        s, [i = std::move(id)](JsRuntimeInterface& r) mutable { return r.load_es_module(std::move(i)); }, true);
  }
  JsOp<json::Value> evaluate_module(std::size_t id) {
    return forward<json::Value>(s, [id](JsRuntimeInterface& r) { return r.evaluate_module(id); }, true);
  }
  JsOp<json::Value> get_module_namespace(std::size_t id) {
    return forward<json::Value>(s, [id](JsRuntimeInterface& r) { return r.get_module_namespace(id); }, true);
  }
  JsOp<void> add_module_only(std::string specifier, std::string code) {
    return forward<void>(
        s, [sp = std::move(specifier), c = std::move(code)](JsRuntimeInterface& r) mutable {
          return r.add_module_only(std::move(sp), std::move(c));
        },
        true);
  }
  JsOp<void> clear_caches(std::string id) {
    return forward<void>(
        s, [i = std::move(id)](JsRuntimeInterface& r) mutable { return r.clear_caches(std::move(i)); }, true);
  }
};

}  // namespace

namespace detail {

namespace {
// The returned Ops may be gone before its operation is awaited: `forward` takes the state by
// value, so the coroutine owns its share.
Ops ops_of(const std::shared_ptr<LazyState>& s) { return Ops{s, !s->with_env}; }
}  // namespace

LazyRuntimeBase::LazyRuntimeBase(ExecutorOptions options, std::optional<EnvMap> env, bool with_env)
    : state_(make_state(std::move(options), std::move(env), with_env)) {}

// Reads the options directly, so asking for the counter neither starts the executor nor waits for
// an operation.
std::shared_ptr<const GenerationCounter> LazyRuntimeBase::generation() const { return state_->options.generation; }

// LazyJsRuntime (no map) awaits execute_script and add_module_to_loader
// without the mutex.
JsOp<json::Value> LazyRuntimeBase::execute_script(std::string n, std::string c) {
  return ops_of(state_).execute_script(std::move(n), std::move(c));
}
JsOp<json::Value> LazyRuntimeBase::execute_function(std::string f, json::Array a) {
  return ops_of(state_).execute_function(std::move(f), std::move(a));
}
JsOp<void> LazyRuntimeBase::execute_script_streaming(std::string n, std::string c, rsc::ChunkSender x) {
  return ops_of(state_).execute_script_streaming(std::move(n), std::move(c), std::move(x));
}
JsOp<void> LazyRuntimeBase::add_module_to_loader(std::string i) { return ops_of(state_).add_module_to_loader(std::move(i)); }
JsOp<std::size_t> LazyRuntimeBase::load_es_module(std::string i) { return ops_of(state_).load_es_module(std::move(i)); }
JsOp<json::Value> LazyRuntimeBase::evaluate_module(std::size_t i) { return ops_of(state_).evaluate_module(i); }
JsOp<json::Value> LazyRuntimeBase::get_module_namespace(std::size_t i) { return ops_of(state_).get_module_namespace(i); }
JsOp<void> LazyRuntimeBase::add_module_only(std::string s, std::string c) {
  return ops_of(state_).add_module_only(std::move(s), std::move(c));
}
JsOp<void> LazyRuntimeBase::clear_caches(std::string i) { return ops_of(state_).clear_caches(std::move(i)); }

}  // namespace detail

LazyJsRuntime::LazyJsRuntime(ExecutorOptions options) : LazyRuntimeBase(std::move(options), std::nullopt, false) {}

// The flag, not the content of the map, selects the environment path, so an empty map is still
// passed to the executor.
LazyJsRuntimeWithEnv::LazyJsRuntimeWithEnv(EnvMap env, ExecutorOptions options)
    : LazyRuntimeBase(std::move(options), std::move(env), true) {}

}  // namespace kelp::runtime
