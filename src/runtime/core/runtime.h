// A runtime instance: one V8 isolate and context with its extensions, op
// state, resource table, ES module map and event loop.
//
// Everything here runs on the one thread that created the instance (the
// JavaScript thread), except TerminationHandle::terminate. The event loop is
// driven on a single-threaded io_context: awaitable operations must be
// awaited on that io_context's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/core/core_error.h"
#include "runtime/core/extension.h"
#include "runtime/core/js_value.h"
#include "runtime/core/json_crossing.h"
#include "runtime/core/op_state.h"
#include "runtime/core/resource_table.h"
#include "runtime/core/termination.h"
#include "util/result.h"

namespace kelp::runtime {

class ModuleLoader;

using ModuleId = std::size_t;

// Transpiles an extension module's source; the error is a message.
using TranspileHook = std::function<Result<std::string, std::string>(std::string_view name, std::string_view source)>;

struct RuntimeOptions {
  std::vector<Extension> extensions;
  std::shared_ptr<ModuleLoader> loader;  // optional: without one only "ext:" modules load
  TranspileHook transpile_extension_source;
  // The JavaScript thread's scheduler; the runtime makes its own when null.
  boost::asio::io_context* io_context = nullptr;
  // Old-generation heap limit; 0 keeps V8's default.
  std::size_t max_heap_bytes = 0;
};

enum class LoopOutcome { Idle, DeadlineReached };

class Runtime {
 public:
  // Checks the extension list (unique names, dependencies earlier), builds
  // the op table with every middleware applied, creates the isolate and the
  // global Kelp namespace, runs op-state initialisers in list order and
  // evaluates entry modules in list order.
  static Result<std::unique_ptr<Runtime>, CoreError> create(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `code` as a classic script whose resource name is `name`.
  Result<JsValue, CoreError> execute_script(std::string_view name, std::string_view code);
  // The same, compiling once, except that code which fails to compile as a
  // classic script but compiles as a module is not run: nothing answers.
  Result<std::optional<JsValue>, CoreError> execute_script_unless_module(std::string_view name, std::string_view code);

  // Loads (through the loader) and instantiates the module at `url` with its
  // static imports. A URL already in the module map answers its existing id.
  Result<ModuleId, CoreError> load_side_module(std::string_view url);
  // Evaluates a loaded module, driving the event loop until its top-level
  // await settles. A second evaluation fails with "Module already evaluated".
  boost::asio::awaitable<Result<void, CoreError>> evaluate_module(ModuleId id);
  Result<JsValue, CoreError> module_namespace(ModuleId id);
  // A kept value as JSON, crossing as one text (json_crossing.h); an empty
  // value is undefined. May run page JavaScript (getters, proxies).
  Result<json::Value, JsonCrossingFailure> to_json(const JsValue& value);
  std::optional<ModuleId> find_module(std::string_view url) const;
  // Drops the module records whose URL `match` accepts, so that V8 can
  // collect modules nothing refers to any more; their ids stay unused. A
  // later import of such a URL loads it afresh. Answers how many went.
  std::size_t forget_modules(const std::function<bool(std::string_view)>& match);

  // Runs timers, async-op completions, microtasks and V8's message loop
  // until nothing is pending. An uncaught error or an unhandled rejection
  // that no registered handler cancels fails the run.
  boost::asio::awaitable<Result<void, CoreError>> run_event_loop();
  // The same, returning DeadlineReached when still busy after `limit`; it
  // also ends, as Idle, once `until` holds after a turn. With `until` the run
  // keeps waiting while unref'd ops are pending, as they may make it hold.
  boost::asio::awaitable<Result<LoopOutcome, CoreError>> run_event_loop_for(std::chrono::milliseconds limit,
                                                                           std::function<bool()> until = nullptr);
  // Nothing is pending for the loop; unref'd timers and ops do not count.
  bool idle() const;
  // Nothing is pending but repeating timers, which never let the loop idle.
  bool idle_but_repeating_timers() const;
  // Nothing is pending but repeating timers and one-shot timers due after
  // `horizon`: waiting for those would not let the loop settle before then.
  bool settled_before(std::chrono::steady_clock::time_point horizon) const;
  // The same for the work of `tag` alone: timers and ops started while it
  // was the work tag, and whatever their callbacks started in turn.
  bool settled_before(std::chrono::steady_clock::time_point horizon, std::uint64_t tag) const;
  // Timers and ops started from now on count as `tag`'s work (0: nobody's).
  void set_work_tag(std::uint64_t tag);
  std::uint64_t work_tag() const;
  // Ends a loop run's current wait at once, so it checks its `until` again
  // (for work that arrives from outside the loop).
  void wake();
  // Called around every turn of the loop, for a per-turn watchdog. `after`
  // answers true when the watchdog stopped the turn: its termination then
  // ends that turn's callback only, not the loop run.
  void set_turn_hooks(std::function<void()> before, std::function<bool()> after);
  // Unref'd ops are pending: an idle loop may still get work from them.
  bool has_unref_ops() const;

  OpState& op_state();
  ResourceTable& resources();
  boost::asio::io_context& io_context();
  const std::shared_ptr<ModuleLoader>& loader() const;

  // Safety.
  RequestScope begin_request();
  TerminationHandle termination_handle() const;
  // Set after the heap limit was hit; the instance should be replaced.
  bool needs_restart() const;

  // For code inside src/runtime that works with V8 directly.
  v8::Isolate* isolate() const;
  v8::Local<v8::Context> context() const;
  // Keeps a value alive beyond the current handle scope.
  JsValue keep(v8::Local<v8::Value> value);
  // The display text of a thrown value, in the core's one format.
  std::string exception_text(v8::Local<v8::Value> exception, v8::Local<v8::Message> message);

  // Enters the isolate, a handle scope and the context.
  class Scope {
   public:
    explicit Scope(const Runtime& runtime);
    v8::Isolate* isolate() const { return isolate_; }
    v8::Local<v8::Context> context() const { return context_; }

   private:
    v8::Isolate* isolate_;
    v8::Isolate::Scope isolate_scope_;
    v8::HandleScope handle_scope_;
    v8::Local<v8::Context> context_;
    v8::Context::Scope context_scope_;
  };

  // Internal state; defined in runtime_impl.h for the core's own files.
  struct Impl;

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  Result<std::optional<JsValue>, CoreError> run_classic(std::string_view name, std::string_view code,
                                                        bool unless_module);
  // Drives the loop until `until` holds after a turn, the loop is idle, or
  // the deadline passes.
  boost::asio::awaitable<Result<LoopOutcome, CoreError>> run_loop_until(
      std::function<bool()> until, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  std::unique_ptr<Impl> impl_;
};

// Runs an awaitable to completion on the runtime's io_context from outside
// any io_context handler (tests, tools, simple hosts).
template <class T>
T run_blocking(Runtime& runtime, boost::asio::awaitable<T> task);

}  // namespace kelp::runtime

#include "runtime/core/run_blocking.h"
