#include "runtime/host/executor.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/core/runtime.h"
#include "runtime/host/host_extensions.h"
#include "runtime/module_loader/module_loader.h"
#include "runtime/host/module_requests.h"
#include "runtime/host/promise_resolution.h"
#include "runtime/host/script_policy.h"
#include "runtime/host/script_processing.h"
#include "runtime/ext/streaming/streaming_extension.h"
#include "runtime/host/streaming_request.h"
#include "runtime/transpiler/transpile_module.h"

namespace kelp::runtime {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* kRestartMessage = "Runtime is being restarted for stability. Please retry your request.";
// Outside requests (after a reply, between requests) one turn of the loop,
// a callback that never returns say, is stopped after this long.
constexpr std::chrono::milliseconds kTurnLimit{1000};
// How often an idle thread with open promise waits looks at their callers.
constexpr std::chrono::milliseconds kWaitPoll{10};
// The longest an idle thread looks for the next request before it sleeps.
constexpr std::chrono::microseconds kRequestSpin{200};

constexpr const char* kEnvScript = R"JS((() => {
  if (!globalThis.process.env) {
    globalThis.process.env = {};
  }
  const envVars = {};
  Object.assign(globalThis.process.env, envVars);
  return Object.keys(envVars).length;
})())JS";

constexpr const char* kRegistrationCheckScript = R"JS((() => {
  if (!globalThis.RscModuleManager) {
    return { available: false, extension: 'rsc_modules' };
  }
  return { available: true, extension: 'rsc_modules' };
})())JS";

// The token that stands for whatever work runs when the deadline passes.
constexpr std::uint64_t kWhateverRuns = 0;

// Terminates the current piece of work once its deadline passes. Runs on a
// thread of its own because the JavaScript thread is the one that is stuck.
class Watchdog {
 public:
  Watchdog() : thread_([this] { loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Cheap enough for every turn of the loop: the watchdog thread is woken
  // only when it would sleep past the new deadline; a later one is seen
  // when it wakes.
  void arm(const TerminationHandle& handle, std::uint64_t token, Clock::time_point deadline) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!handle_) handle_.emplace(handle);
      else *handle_ = handle;
      token_ = token;
      wake = deadline < sleeping_until_;
      deadline_ = deadline;
      fired_ = false;
    }
    if (wake) wake_.notify_all();
  }

  // True when the armed work was terminated.
  bool disarm() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
    return std::exchange(fired_, false);
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!deadline_) {
        sleeping_until_ = Clock::time_point::max();
        wake_.wait(lock);
        continue;
      }
      if (Clock::now() < *deadline_) {
        sleeping_until_ = *deadline_;
        wake_.wait_until(lock, sleeping_until_);
        continue;
      }
      if (handle_ && (token_ == kWhateverRuns ? handle_->terminate_current() : handle_->terminate(token_)))
        fired_ = true;
      deadline_.reset();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<TerminationHandle> handle_;
  std::uint64_t token_ = 0;
  std::optional<Clock::time_point> deadline_;
  bool fired_ = false;
  Clock::time_point sleeping_until_ = Clock::time_point::min();
  bool stop_ = false;
  std::thread thread_;
};

struct Generation {
  std::shared_ptr<HostModuleLoader> loader;
  std::unique_ptr<Runtime> runtime;
  bool keep_running = true;
};

template <class T>
void reply(Reply<T>& to, std::type_identity_t<Result<T, ServerError>> result) {
  // A caller that has gone away no longer listens; the result is dropped.
  (void)to.send(std::move(result));
}

class Executor {
 public:
  Executor(asio::io_context& io, JsRequestReceiver receiver, std::optional<EnvMap> env, ExecutorOptions options,
           std::stop_token stop)
      : io_(io), receiver_(std::move(receiver)), env_(std::move(env)), options_(std::move(options)),
        console_(options_.console), stop_(std::move(stop)) {}

  ~Executor() { inbox_->executor = nullptr; }

  asio::awaitable<void> run() {
    if (!co_await build()) co_return;
    while (!stopping()) {
      auto request = co_await next_request();
      if (!request) break;
      // No request may end the thread: a failure escaping its handler
      // answers it, and the generation it may have left in doubt is
      // replaced.
      bool restart = true;
      std::optional<std::string> escaped;
      try {
        restart = co_await serve(*request);
      } catch (const std::exception& e) {
        escaped = e.what();
      } catch (...) {
        escaped = "unknown failure";
      }
      if (escaped) {
        watchdog_.disarm();
        request->ticket->finish();
        answer_all(*request, ServerError::js_runtime("Internal error while serving the request: " + *escaped));
      }
      request.reset();
      if (restart && !co_await restart_generation()) co_return;
    }
    drop_generation();
  }

  // Any thread, once stop is requested: ends running JavaScript and wakes
  // the loop wherever it waits.
  void interrupt() {
    {
      std::lock_guard lock(running_mutex_);
      if (running_) running_->terminate_current();
    }
    asio::post(io_, [this] {
      wake_.emit(asio::cancellation_type::terminal);
      if (inbox_->waiting) inbox_->waiting->cancel();
    });
  }

 private:
  // --- generations ---------------------------------------------------------

  Result<Generation, std::string> try_build() {
    try {
      Generation gen;
      gen.loader = options_.new_loader();
      RuntimeOptions runtime_options;
      runtime_options.extensions = generation_extensions(options_.extensions);
      runtime_options.loader = gen.loader;
      runtime_options.io_context = &io_;
      runtime_options.transpile_extension_source = extension_source_hook();
      auto created = Runtime::create(std::move(runtime_options));
      if (!created) return Err(created.error().display());
      gen.runtime = std::move(created).value();
      if (env_) inject_environment(*gen.runtime);
      check_module_registration(*gen.runtime);
      return gen;
    } catch (const std::exception& e) {
      return Err(std::string(e.what()));
    }
  }

  void inject_environment(Runtime& runtime) {
    json::Object vars;
    for (const auto& [k, v] : *env_) vars[k] = v;
    std::string script = kEnvScript;
    const std::string marker = "const envVars = {};";
    script.replace(script.find(marker), marker.size(), "const envVars = " + json::to_string(vars) + ";");
    auto result = runtime.execute_script("env_vars.js", script);
    if (!result) console_.err("[KELP_WARN] Failed to inject environment variables: " + result.error().display());
  }

  void check_module_registration(Runtime& runtime) {
    auto result = runtime.execute_script("module_registration_check.js", kRegistrationCheckScript);
    if (!result)
      console_.err("[KELP_WARN] Failed to check module registration extension: " + result.error().display());
  }

  // Builds until it succeeds. After repeated failures the requests waiting
  // meanwhile are answered with the failure. False when every sender is gone.
  asio::awaitable<bool> build() {
    int failures = 0;
    for (;;) {
      auto built = try_build();
      if (built) {
        gen_ = std::move(built).value();
        {
          std::lock_guard lock(running_mutex_);
          running_.emplace(gen_.runtime->termination_handle());
        }
        install_turn_guard(*gen_.runtime);
        options_.generation->advance();
        co_return true;
      }
      const std::string cause = "Failed to create JS runtime: " + built.error();
      console_.err("[KELP_ERROR] " + cause);
      if (++failures >= options_.build_failures_before_answering) {
        if (auto queued = std::exchange(inbox_->request, std::nullopt)) answer_all(*queued, ServerError::js_runtime(cause));
        if (!inbox_->receiving)
          while (auto request = receiver_.try_receive()) answer_all(*request, ServerError::js_runtime(cause));
      }
      if (inbox_->closed || (!inbox_->receiving && receiver_.is_closed())) co_return false;
      if (stopping()) co_return false;
      co_await sleep(options_.build_retry_pause);
    }
  }

  void drop_generation() {
    // Their promises go with the instance.
    for (auto& w : std::exchange(waits_, {})) reply(w.reply, Err(ServerError::js_runtime(kRestartMessage)));
    {
      std::lock_guard lock(running_mutex_);
      running_.reset();
    }
    // The loader goes first; the instance holds the last reference to it.
    gen_.loader.reset();
    gen_.runtime.reset();
  }

  asio::awaitable<bool> restart_generation() {
    if (stopping()) co_return false;
    console_.out("[KELP_RUNTIME] Restarting JS runtime due to error or forced restart");
    co_await sleep(options_.restart_pause);
    drop_generation();
    if (stopping()) co_return false;
    co_return co_await build();
  }

  // --- requests ------------------------------------------------------------

  // Where the one outstanding receive puts what it got. Shared with the
  // receive's handler, which may run after the executor is gone.
  struct Inbox {
    std::optional<JsRequest> request;
    bool closed = false;
    bool receiving = false;
    Executor* executor = nullptr;  // cleared when the executor goes
    asio::steady_timer* waiting = nullptr;
  };

  static void answer_all(JsRequest& request, const ServerError& error) {
    std::visit([&](auto& body) { reply(body.reply, Err(error)); }, request.body);
  }

  bool inbox_ready() const { return inbox_->request || inbox_->closed; }

  void start_receive() {
    if (inbox_->receiving || inbox_ready()) return;
    inbox_->receiving = true;
    inbox_->executor = this;
    receiver_.async_receive(asio::bind_executor(io_, [inbox = inbox_](boost::system::error_code ec,
                                                                       std::optional<JsRequest> request) {
      inbox->receiving = false;
      if (request) inbox->request = std::move(request);
      else if (ec != asio::error::operation_aborted) inbox->closed = true;
      if (inbox->waiting) inbox->waiting->cancel();
      // A loop run between requests ends its wait to serve it at once.
      if (inbox->executor && inbox->executor->gen_.runtime) inbox->executor->gen_.runtime->wake();
    }));
  }

  // The next request; nothing once every sender is gone and the queue is
  // drained. Meanwhile the runtime's pending work (timers, op completions)
  // runs on time, and an arriving request ends that run at once.
  asio::awaitable<std::optional<JsRequest>> next_request() {
    for (;;) {
      if (stopping()) co_return std::nullopt;
      if (inbox_->request) co_return std::exchange(inbox_->request, std::nullopt);
      if (!inbox_->receiving) {
        if (auto request = receiver_.try_receive()) co_return request;
        // Every sender gone: pending page work does not keep the thread alive.
        if (inbox_->closed || receiver_.is_closed()) co_return std::nullopt;
      }
      start_receive();
      if (inbox_ready()) continue;
      Runtime& runtime = *gen_.runtime;
      answer_waits();
      if (!waits_.empty() && runtime.idle() && !runtime.has_unref_ops()) {
        // Nothing can settle them but time: wake for their limits, and
        // often enough to see a caller that went away.
        asio::steady_timer wait(io_, std::min(next_wait_deadline(), Clock::now() + kWaitPoll));
        inbox_->waiting = &wait;
        boost::system::error_code ec;
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        inbox_->waiting = nullptr;
        continue;
      }
      if (runtime.idle() && !runtime.has_unref_ops()) {
        // A caller sending its next request right after a reply is caught
        // without a sleep and a wake-up on either side. Callers that come
        // later than the spin would wait (one connection over HTTP, say)
        // halve it each time, so the thread does not burn a core for them.
        const auto idle_since = Clock::now();
        const auto spin_until = idle_since + request_spin_;
        while (!inbox_ready() && Clock::now() < spin_until) co_await asio::post(io_, asio::use_awaitable);
        if (inbox_ready() || stopping()) {
          request_spin_ = kRequestSpin;
          continue;
        }
        asio::steady_timer wait(io_, Clock::time_point::max());
        inbox_->waiting = &wait;
        boost::system::error_code ec;
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        inbox_->waiting = nullptr;
        request_spin_ = Clock::now() - idle_since <= kRequestSpin ? kRequestSpin : request_spin_ / 2;
        continue;
      }
      // Unref'd ops (a worker's next message) may still bring work, so the
      // run keeps waiting for them too.
      std::optional<std::string> failed;
      try {
        failed = co_await guarded_loop_run(std::chrono::hours(24),
                                           [this] { return inbox_ready() || stopping() || waits_due(); });
      } catch (const std::exception& e) {
        watchdog_.disarm();
        failed = std::string("Internal error: ") + e.what();
      }
      if (failed && !stopping()) {
        console_.err(fmt::format("[KELP_WARN] Event loop error: {}. Restarting runtime.", *failed));
        if (!co_await restart_generation()) co_return std::nullopt;
      }
    }
  }

  // A loop run outside any request. Answers the failure text, if any.
  asio::awaitable<std::optional<std::string>> guarded_loop_run(std::chrono::milliseconds limit,
                                                               std::function<bool()> until) {
    Runtime& runtime = *gen_.runtime;
    std::optional<std::string> failure;
    {
      RequestScope scope = runtime.begin_request();
      // Named first: GCC 12 mishandles temporaries inside a co_await operand.
      auto loop_run = runtime.run_event_loop_for(limit, std::move(until));
      auto run = co_await std::move(loop_run);
      // A callback stopped at the turn limit ends this run; the instance
      // goes on without it, its timers and promises intact.
      if (!run) failure = run.error().display();
    }
    if (!failure && runtime.needs_restart()) failure = "JavaScript heap limit reached";
    co_return failure;
  }

  // No turn of the loop, in a request or between requests, is held by a
  // stuck callback longer than kTurnLimit: the callback is stopped and the
  // instance goes on, its timers and promises intact.
  void install_turn_guard(Runtime& runtime) {
    runtime.set_turn_hooks(
        [this, handle = runtime.termination_handle()] {
          turn_watchdog_.arm(handle, kWhateverRuns, Clock::now() + kTurnLimit);
        },
        [this] {
          if (!turn_watchdog_.disarm()) return false;
          console_.err(fmt::format("[KELP_WARN] A callback ran longer than {} ms and was stopped", kTurnLimit.count()));
          return true;
        });
  }

  // A script request's answer; a failure that calls for a restart answers
  // the restart message and sets `restart_now`.
  asio::awaitable<Result<json::Value, ServerError>> run_script(std::string name, std::string script,
                                                               std::optional<std::uint64_t> await_ms,
                                                               bool& restart_now) {
    auto result = co_await process_script_request(*gen_.runtime, *gen_.loader, std::move(name), std::move(script),
                                                  console_, await_ms);
    if (!result && is_restart_text(result.error().display())) {
      restart_now = true;
      co_return Err(ServerError::js_runtime(kRestartMessage));
    }
    co_return result;
  }

  // The same for an ExecuteScript request, whose promise may be left open.
  asio::awaitable<ScriptOutcome> start_script(ExecuteScript& r, bool& restart_now) {
    auto outcome = co_await start_script_request(*gen_.runtime, *gen_.loader, r.name, std::move(r.script), console_,
                                                 r.await_ms, true);
    if (auto* answer = std::get_if<Result<json::Value, ServerError>>(&outcome);
        answer && !*answer && is_restart_text(answer->error().display())) {
      restart_now = true;
      co_return Result<json::Value, ServerError>(Err(ServerError::js_runtime(kRestartMessage)));
    }
    co_return outcome;
  }

  // --- open promise waits --------------------------------------------------

  // A promise that a served ExecuteScript returned, still waited for. The
  // loop runs them all at once, between and beside later requests.
  struct OpenWait {
    Reply<json::Value> reply;
    std::shared_ptr<RequestTicket> ticket;
    OpenPromise promise;
    Clock::time_point deadline;
    std::function<bool()> wanted;
  };

  enum class WaitState { Open, Settled, Expired, Unwanted };

  WaitState wait_state(const OpenWait& w) {
    if (w.ticket->abandoned() || (w.wanted && !w.wanted())) return WaitState::Unwanted;
    if (promise_wait_complete(*gen_.runtime, w.promise.value, w.promise.wait)) return WaitState::Settled;
    if (Clock::now() >= w.deadline) return WaitState::Expired;
    return WaitState::Open;
  }

  bool waits_due() {
    for (const auto& w : waits_)
      if (wait_state(w) != WaitState::Open) return true;
    return false;
  }

  Clock::time_point next_wait_deadline() const {
    auto next = Clock::time_point::max();
    for (const auto& w : waits_) next = std::min(next, w.deadline);
    return next;
  }

  // Answers every wait that is over. Reading a settled value may run page
  // code (getters), which gets one turn's time.
  void answer_waits() {
    if (waits_.empty()) return;
    Runtime& runtime = *gen_.runtime;
    for (std::size_t i = 0; i < waits_.size();) {
      const WaitState state = wait_state(waits_[i]);
      if (state == WaitState::Open) {
        ++i;
        continue;
      }
      OpenWait w = std::move(waits_[i]);
      waits_.erase(waits_.begin() + static_cast<std::ptrdiff_t>(i));
      if (state == WaitState::Unwanted) {
        // The caller went away: its promise runs on unobserved.
        reply(w.reply, Err(ServerError::js_runtime(fmt::format("Wait for '{}' cancelled: its caller went away",
                                                                w.promise.name))));
        continue;
      }
      RequestScope scope = runtime.begin_request();
      watchdog_.arm(runtime.termination_handle(), scope.token(), Clock::now() + kTurnLimit);
      auto answer = promise_wait_answer(runtime, w.promise.value, w.promise.wait);
      watchdog_.disarm();
      reply(w.reply, std::move(answer));
    }
  }

  // The request runs under `scope`: a request whose caller already gave up
  // still runs, but only so long.
  void start_request(JsRequest& request, const RequestScope& scope) {
    Runtime& runtime = *gen_.runtime;
    if (request.ticket->start(runtime.termination_handle(), scope.token()))
      watchdog_.arm(runtime.termination_handle(), scope.token(), Clock::now() + options_.abandoned_run_limit);
  }

  // Whether the request's execution was stopped, by the watchdog or by its
  // caller giving up.
  bool end_request(JsRequest& request) {
    request.ticket->finish();
    return watchdog_.disarm() || request.ticket->terminated();
  }

  // Serves one request; true when the runtime must be replaced afterwards.
  asio::awaitable<bool> serve(JsRequest& request) {
    if (auto* r = std::get_if<ExecuteScriptSequence>(&request.body)) co_return co_await serve_sequence(request, *r);
    Runtime& runtime = *gen_.runtime;
    HostModuleLoader& loader = *gen_.loader;
    bool restart_now = false;
    bool stopped = false;
    bool opened = false;
    const std::uint64_t tag = ++last_tag_;
    {
      RequestScope scope = runtime.begin_request();
      start_request(request, scope);
      runtime.set_work_tag(tag);

      // The ticket is finished before each reply, so a caller that gives up
      // once its answer exists can no longer stop anything.
      const auto answer = [&](auto& to, auto result) {
        request.ticket->finish();
        reply(to, std::move(result));
      };
      if (auto* r = std::get_if<ExecuteScript>(&request.body)) {
        opened = co_await serve_script(request, *r, scope, restart_now);
      } else if (auto* r = std::get_if<ExecuteScriptStreaming>(&request.body)) {
        answer(r->reply, co_await run_streaming_request(runtime, loader, *r));
      } else if (auto* r = std::get_if<AddModuleToLoader>(&request.body)) {
        answer(r->reply, add_module_to_loader(loader, r->component_id));
      } else if (auto* r = std::get_if<LoadEsModule>(&request.body)) {
        answer(r->reply, load_es_module(runtime, loader, r->component_id, console_));
      } else if (auto* r = std::get_if<EvaluateModule>(&request.body)) {
        auto outcome = co_await evaluate_module(runtime, loader, r->module_id, console_);
        if (outcome.restart) gen_.keep_running = false;
        answer(r->reply, std::move(outcome.result));
      } else if (auto* r = std::get_if<GetModuleNamespace>(&request.body)) {
        answer(r->reply, co_await get_module_namespace(runtime, loader, r->module_id));
      } else if (auto* r = std::get_if<AddModuleOnly>(&request.body)) {
        add_module_only(loader, r->specifier, r->code);
        answer(r->reply, Result<void, ServerError>(Ok{}));
      } else if (auto* r = std::get_if<ClearCaches>(&request.body)) {
        clear_caches(runtime, loader, r->component_id);
        answer(r->reply, Result<void, ServerError>(Ok{}));
      }

      stopped = end_request(request);
    }
    // A stopped execution or a heap at its limit leaves the instance in doubt.
    if (restart_now || stopped || runtime.needs_restart()) {
      runtime.set_work_tag(0);
      co_return true;
    }
    // A script that returned a promise was answered by that promise alone;
    // whatever else it started (Suspense children, say) runs on beside the
    // next requests instead of holding them up.
    const bool restart = opened ? !gen_.keep_running : co_await settle_after_request(tag);
    runtime.set_work_tag(0);
    answer_waits();
    co_return restart;
  }

  // Runs the script under its own run limit, if it has one. A promise it
  // returns that does not settle at once is left open. True when it
  // returned a promise to wait for.
  asio::awaitable<bool> serve_script(JsRequest& request, ExecuteScript& r, const RequestScope& scope,
                                     bool& restart_now) {
    Runtime& runtime = *gen_.runtime;
    const auto run_limit = r.guard.run_limit_ms;
    if (run_limit)
      watchdog_.arm(runtime.termination_handle(), scope.token(),
                    Clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(*run_limit, 1ull << 40)));
    auto outcome = co_await start_script(r, restart_now);
    std::optional<OpenWait> open;
    if (auto* promise = std::get_if<OpenPromise>(&outcome)) {
      const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(promise->limit_ms, 1ull << 40));
      open = OpenWait{std::move(r.reply), request.ticket, std::move(*promise), Clock::now() + limit,
                      std::move(r.guard.wanted)};
      // One turn: a promise that settles in its own microtasks answers now.
      auto turn = co_await runtime.run_event_loop_for(std::chrono::milliseconds(0));
      if (!turn) outcome = Result<json::Value, ServerError>(Err(ServerError::js_execution(
                     fmt::format("Event loop error in initial simple exec for '{}': {}", r.name, turn.error().display()))));
    }
    if (run_limit && watchdog_.disarm()) {
      // Stopped by its own limit, not by its caller; the instance is replaced.
      restart_now = true;
      request.ticket->finish();
      reply(open ? open->reply : r.reply,
            Err(ServerError::js_execution(fmt::format("Script '{}' execution timed out after {}ms", r.name, *run_limit))));
      co_return false;
    }
    request.ticket->finish();
    if (auto* answer = std::get_if<Result<json::Value, ServerError>>(&outcome)) {
      reply(open ? open->reply : r.reply, std::move(*answer));
      co_return open.has_value();
    }
    waits_.push_back(std::move(*open));
    answer_waits();
    co_return true;
  }

  // Each step is served as its own ExecuteScript would be, the run after a
  // request included; the answers go back together.
  asio::awaitable<bool> serve_sequence(JsRequest& request, ExecuteScriptSequence& sequence) {
    SequenceOutcome outcome;
    outcome.generation = options_.generation->current();
    bool restart = false;
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      // A caller that gave up waits for no further step.
      if (i > 0 && request.ticket->abandoned()) break;
      if (sequence.progress) sequence.progress->begin(i);
      SequenceStep& step = sequence.steps[i];
      bool restart_now = false;
      bool stopped = false;
      std::optional<Result<json::Value, ServerError>> answer;
      const std::uint64_t tag = ++last_tag_;
      {
        RequestScope scope = gen_.runtime->begin_request();
        start_request(request, scope);
        gen_.runtime->set_work_tag(tag);
        answer = co_await run_script(std::move(step.name), std::move(step.script), step.await_ms, restart_now);
        stopped = end_request(request);
      }
      const bool last = i + 1 == sequence.steps.size() || ends_sequence(step, *answer);
      outcome.answers.push_back(std::move(*answer));
      if (restart_now || stopped || gen_.runtime->needs_restart()) {
        gen_.runtime->set_work_tag(0);
        restart = true;
        break;
      }
      if (last) {
        reply(sequence.reply, std::move(outcome));
        const bool again = co_await settle_after_request(tag);
        gen_.runtime->set_work_tag(0);
        answer_waits();
        co_return again;
      }
      const bool again = co_await settle_after_request(tag);
      gen_.runtime->set_work_tag(0);
      if (again) {
        // The instance the next step would need is being replaced.
        outcome.answers.push_back(Err(ServerError::js_runtime(kRestartMessage)));
        restart = true;
        break;
      }
    }
    reply(sequence.reply, std::move(outcome));
    co_return restart;
  }

  // The work the request started settles now, within the cap; timers due
  // after the cap and repeating timers do not hold it up, and neither does
  // the next request: it is served at once and the work goes on around it.
  // True when the runtime must be replaced.
  asio::awaitable<bool> settle_after_request(std::uint64_t tag) {
    Runtime& runtime = *gen_.runtime;
    if (runtime.idle()) co_return !gen_.keep_running;
    const auto horizon = Clock::now() + kEventLoopRunLimit;
    start_receive();
    // Only the request's own work: what earlier requests left running keeps
    // running on its own time and is no reason to wait.
    if (auto failed = co_await guarded_loop_run(kEventLoopRunLimit, [this, &runtime, horizon, tag] {
          return runtime.settled_before(horizon, tag) || inbox_ready() || stopping();
        })) {
      console_.err(fmt::format("[KELP_WARN] Event loop error: {}. Restarting runtime.", *failed));
      co_return true;
    }
    co_return !gen_.keep_running;
  }

  // Cut short when stop is requested.
  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(io_, d);
    co_await timer.async_wait(asio::bind_cancellation_slot(wake_.slot(), asio::as_tuple(asio::use_awaitable)));
    // The slot keeps its handler after completion; a later stop must not
    // reach this finished wait.
    wake_.slot().clear();
  }

  bool stopping() const { return stop_.stop_requested(); }

  asio::io_context& io_;
  JsRequestReceiver receiver_;
  std::optional<EnvMap> env_;
  ExecutorOptions options_;
  HostConsole console_;
  Watchdog watchdog_;
  Generation gen_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::vector<OpenWait> waits_;
  // Names the work of each request (timers and ops it starts); 0 is none.
  std::uint64_t last_tag_ = 0;
  Watchdog turn_watchdog_;
  // How long the idle thread now looks for the next request.
  std::chrono::microseconds request_spin_ = kRequestSpin;
  std::stop_token stop_;
  // Emitted on the loop's thread to end the wait in progress.
  asio::cancellation_signal wake_;
  std::mutex running_mutex_;
  std::optional<TerminationHandle> running_;  // of the current generation
};

}  // namespace

ExecutorOptions with_defaults(ExecutorOptions options) {
  if (!options.console) options.console = standard_console();
  if (!options.new_loader) options.new_loader = [] { return new_module_loader(5000, transpile_module_text); };
  // Fresh options and a fresh list for every generation; web workers get
  // loaders of the same kind as the generation's own.
  if (!options.extensions)
    options.extensions = [worker_loader = options.new_loader] { return default_host_extensions(worker_loader); };
  if (!options.generation) options.generation = std::make_shared<GenerationCounter>();
  return options;
}

void js_executor_thread_main(JsRequestReceiver receiver, std::optional<EnvMap> env, ExecutorOptions options,
                             std::stop_token stop) {
  options = with_defaults(std::move(options));
  HostConsole console(options.console);
  // Nothing may escape the thread's body: a scheduler (or watchdog) that
  // cannot be made ends the thread with a line, and the dropped receiver
  // fails every later request with the closed-queue error.
  try {
    asio::io_context io(1);
    Executor executor(io, std::move(receiver), std::move(env), std::move(options), stop);
    std::stop_callback on_stop(stop, [&executor] { executor.interrupt(); });
    asio::co_spawn(io, executor.run(), [&](std::exception_ptr failure) {
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          console.err(std::string("[KELP_ERROR] JS executor stopped: ") + e.what());
        }
      }
      io.stop();
    });
    io.run();
  } catch (const std::exception& e) {
    console.err(std::string("[KELP_ERROR] JS executor cannot run its scheduler: ") + e.what());
  }
}

JsExecutorThread::JsExecutorThread(JsRequestReceiver receiver, std::optional<EnvMap> env, ExecutorOptions options)
    : console_(options.console ? options.console : standard_console()) {
  std::promise<void> ended;
  ended_ = ended.get_future();
  thread_ = std::jthread([ended = std::move(ended), receiver = std::move(receiver), env = std::move(env),
                          options = std::move(options)](std::stop_token stop) mutable {
    js_executor_thread_main(std::move(receiver), std::move(env), std::move(options), std::move(stop));
    ended.set_value();
  });
}

bool JsExecutorThread::stop(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  if (ended_within(limit)) return true;
  // Still inside a call that cannot be cut short; it ends alone.
  HostConsole(console_).err(fmt::format("[KELP_WARN] JS thread did not stop within {} ms", limit.count()));
  thread_.detach();
  return false;
}

bool JsExecutorThread::ended_within(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (ended_.wait_for(limit) != std::future_status::ready) return false;
  thread_.join();
  return true;
}

SpawnedJsExecutor spawn_js_executor(std::optional<EnvMap> env, ExecutorOptions options) {
  auto [sender, receiver] = async::make_channel<JsRequest>(kRequestQueueCapacity);
  try {
    auto thread = std::make_unique<JsExecutorThread>(std::move(receiver), std::move(env), std::move(options));
    return {std::move(sender), std::move(thread)};
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

}  // namespace kelp::runtime
