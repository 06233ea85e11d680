// Internal state of a runtime instance, shared by the core's source files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <v8.h>

#include "runtime/core/runtime.h"
#include "runtime/core/module_loader.h"

namespace kelp::runtime {

// For V8 results whose failure leaves nothing to do (an exception, if any,
// is already pending or caught by the caller's TryCatch).
template <class T>
inline void discard(T&&) {}

// A value's text (its ToString), NULs included; empty when that throws.
std::string utf8_of(v8::Isolate* isolate, v8::Local<v8::Value> value);  // runtime.cc

// Async-op completions arrive here from any thread and are handed to the
// JavaScript thread's event loop.
class CompletionQueue : public std::enable_shared_from_this<CompletionQueue> {
 public:
  explicit CompletionQueue(Runtime::Impl* impl, boost::asio::io_context& io) : impl_(impl), io_(io) {}
  void post(std::uint64_t id, OpProducer producer);
  // Called on the JavaScript thread as the runtime goes away.
  void close();

 private:
  std::mutex mutex_;
  Runtime::Impl* impl_;  // valid while open
  boost::asio::io_context& io_;
  bool closed_ = false;
};

struct OpEntry {
  Runtime::Impl* impl;
  OpDecl decl;
};

struct ModuleRecord {
  std::string url;
  v8::Global<v8::Module> module;
  std::map<std::string, std::string> resolved;  // import specifier -> URL
  bool evaluated = false;
};

struct Timer {
  explicit Timer(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  v8::Global<v8::Function> callback;
  std::chrono::milliseconds delay{0};
  std::chrono::steady_clock::time_point due{};  // of the current arming
  std::uint64_t tag = 0;                         // whose work started it
  bool repeat = false;
  bool ref = true;
};

struct PendingRejection {
  v8::Global<v8::Promise> promise;
  v8::Global<v8::Value> reason;
};

struct Runtime::Impl {
  Runtime* self = nullptr;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
  v8::Isolate* isolate = nullptr;
  v8::Global<v8::Context> context;
  std::unique_ptr<boost::asio::io_context> owned_io;
  boost::asio::io_context* io = nullptr;
  std::shared_ptr<ModuleLoader> loader;
  TranspileHook transpile;

  std::unordered_map<std::string, std::string> extension_sources;  // specifier -> source
  std::vector<std::unique_ptr<OpEntry>> ops;
  OpState op_state;
  ResourceTable resources;

  // Modules.
  std::vector<ModuleRecord> modules;  // index = id
  std::unordered_map<std::string, ModuleId> module_ids;
  std::unordered_multimap<int, ModuleId> module_by_hash;

  // Event loop.
  std::shared_ptr<CompletionQueue> completions;
  std::deque<std::function<void()>> ready;  // run on the JS thread inside a scope
  std::unordered_map<std::uint64_t, v8::Global<v8::Promise::Resolver>> op_promises;
  std::unordered_set<std::uint64_t> unref_ops;  // ids in op_promises that do not keep the loop alive
  std::uint64_t next_op_id = 1;
  std::map<std::uint64_t, std::unique_ptr<Timer>> timers;
  std::uint64_t next_timer_id = 1;
  std::size_t ref_timers = 0;
  // Referenced one-shot timers by due time, overall and per tag, so a loop
  // turn's "settled yet?" costs the same with 100k timers as with none.
  using Due = std::chrono::steady_clock::time_point;
  std::set<std::pair<Due, std::uint64_t>> due_timers;
  std::set<std::tuple<std::uint64_t, Due, std::uint64_t>> due_by_tag;
  // Referenced ops still pending: their tags, and how many each tag has.
  std::unordered_map<std::uint64_t, std::uint64_t> op_tags;
  std::unordered_map<std::uint64_t, std::size_t> ops_per_tag;
  // The tag that timers and ops started now are counted under; a timer's or
  // op's callback (and the microtasks after it) runs under its own tag.
  std::uint64_t work_tag = 0;
  std::size_t pending_imports = 0;
  boost::asio::steady_timer* waiting = nullptr;  // the loop's wake-up timer while it waits
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // seen by queued handlers
  std::vector<PendingRejection> rejections;
  std::vector<PendingRejection> handled_late;
  std::optional<CoreError> loop_error;  // first failure since the last run
  std::function<void()> before_turn;
  std::function<bool()> after_turn;

  // JavaScript hooks of Kelp.core.
  v8::Global<v8::Function> build_error;
  v8::Global<v8::Function> unhandled_rejection_handler;
  v8::Global<v8::Function> handled_rejection_handler;
  v8::Global<v8::Function> report_exception;
  v8::Global<v8::Function> tick_callback;  // (drop) => whether it ran queued ticks
  bool ticks_stopped = false;              // termination cut a run of the ticks short
  v8::Global<v8::Function> format_exception;
  v8::Global<v8::Function> then_namespace;  // (promise, ns) => promise.then(() => ns)
  v8::Global<v8::Function> wasm_streaming;  // (source) => promise of { url, bytes }
  v8::Global<v8::Function> json_walker;     // json_crossing.cc
  // WebAssembly streaming compilations waiting for their bytes.
  std::unordered_map<std::uint64_t, std::shared_ptr<v8::WasmStreaming>> wasm_streams;
  std::uint64_t next_wasm_stream = 1;

  // Safety.
  std::shared_ptr<TerminationState> termination;
  std::atomic<bool> needs_restart{false};
  bool heap_limit_hit = false;

  std::vector<std::weak_ptr<ValueSlot>> slots;

  static Impl& from(v8::Isolate* isolate) { return *static_cast<Impl*>(isolate->GetData(0)); }
  v8::Local<v8::Context> ctx() const { return context.Get(isolate); }

  // Core pieces, defined across the core's source files.
  void install_namespace(v8::Local<v8::Context> context);                 // namespace.cc
  Result<void, CoreError> run_bootstrap(v8::Local<v8::Context> context);  // namespace.cc
  v8::Local<v8::Value> make_op_error(const OpError& error);               // ops.cc
  Result<ModuleId, CoreError> load_module_graph(std::string_view url);    // modules.cc
  // Same, failing with the thrown value (for dynamic import rejections).
  Result<ModuleId, v8::Local<v8::Value>> load_graph(std::string_view url);                       // modules.cc
  Result<std::string, v8::Local<v8::Value>> resolve_specifier(std::string_view specifier,
                                                              std::string_view referrer, ResolutionKind kind);  // modules.cc
  // Starts a module's evaluation; fails for a module already evaluated.
  Result<v8::Local<v8::Promise>, CoreError> start_evaluation(ModuleId id);  // modules.cc
  ModuleRecord* find_record(v8::Local<v8::Module> module);                 // modules.cc
  Result<void, CoreError> turn();                                           // event_loop.cc
  Result<void, CoreError> run_turn();                                       // event_loop.cc
  void fire_timer(std::uint64_t id);                                        // event_loop.cc
  void arm_timer(std::uint64_t id);                                         // event_loop.cc
  // Adds or removes a timer in the due-time indexes (ref one-shot only).
  void index_timer(std::uint64_t id, const Timer& timer, bool add);         // event_loop.cc
  void track_op(std::uint64_t id, bool add);                                // event_loop.cc
  std::string describe(v8::Local<v8::Value> value);                        // runtime.cc
  void push_ready(std::function<void()> task);                            // event_loop.cc
  void wake();                                                            // event_loop.cc
  // Records an exception thrown by loop-driven JavaScript, unless the
  // report-exception callback handles it.
  void uncaught(v8::Local<v8::Value> exception, v8::Local<v8::Message> message);  // event_loop.cc
  // Ends a turn: microtasks, then unhandled rejections.
  void end_of_task();                                                     // event_loop.cc
  bool run_ticks();                                                       // event_loop.cc
  void drop_ticks(bool keep_terminating);                                 // event_loop.cc
  CoreError error_from(v8::TryCatch& tc);                                // runtime.cc
  void release_handles();                                                 // runtime.cc
};

}  // namespace kelp::runtime
