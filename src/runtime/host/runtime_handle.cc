/*
 * Puts a handle's time limit around calls into the shared runtime object and words the Timeout
 * errors that expiry gives. Plain scripts and sequences hand the limit down to the runtime, which
 * reports expiry in its result; awaited scripts, module additions and cache clears are raced
 * against it from outside. The calls take the handle by value, so a suspended coroutine's frame
 * keeps the runtime object referenced.
 */
#include "runtime/host/runtime_handle.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "runtime/host/lazy_runtime.h"
#include "util/timeout.h"

namespace kelp::runtime {
namespace {

// The duration counts in a signed type, so a larger unsigned value would turn negative in the
// cast. Clamping first makes the largest 64-bit limit a very long wait instead of -1 ms.
std::chrono::milliseconds limit_of(std::uint64_t ms) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, max)));
}

// Races `op` against the handle's limit; the runtime object stays referenced
// by the handle copy in the caller's frame until the call ends.
template <class T>
JsOp<T> race(JsOp<T> op, std::uint64_t timeout_ms, std::string expiry) {
  auto result = co_await async::with_timeout(std::move(op), limit_of(timeout_ms));
  // Only the outer result tells of expiry; a failure of `op` itself sits in the inner result and
  // is passed on below.
  if (!result) co_return Err(ServerError::timeout(std::move(expiry)));
  co_return std::move(*result);
}

std::string script_timeout_text(std::uint64_t ms) { return fmt::format("Script execution timed out after {} ms", ms); }

}  // namespace

JsRuntimeHandle create_js_runtime(std::optional<EnvMap> env, ExecutorOptions options) {
  JsRuntimeHandle handle;
  // Copied before `options` is moved into the runtime object, since a moved-from pointer would
  // leave the handle without its counter.
  handle.generation = options.generation;
  if (env)
    handle.runtime = std::make_shared<LazyJsRuntimeWithEnv>(std::move(*env), std::move(options));
  else
    handle.runtime = std::make_shared<LazyJsRuntime>(std::move(options));
  return handle;
}

JsOp<json::Value> execute_script_with_timeout(JsRuntimeHandle handle, std::string name, std::string script) {
  return execute_script_with_timeout(std::move(handle), std::move(name), std::move(script), ScriptGuard{});
}

JsOp<json::Value> execute_script_with_timeout(JsRuntimeHandle handle, std::string name, std::string script,
                                              ScriptGuard guard) {
  auto result = co_await handle.runtime->execute_script_within(std::move(name), std::move(script),
                                                               limit_of(handle.timeout_ms), std::move(guard));
  if (!result) co_return Err(ServerError::timeout(script_timeout_text(handle.timeout_ms)));
  co_return std::move(*result);
}

boost::asio::awaitable<SequenceOutcome> execute_script_sequence_with_timeout(JsRuntimeHandle handle,
                                                                            std::vector<SequenceStep> steps,
                                                                            std::uint64_t step_limit_ms) {
  auto outcome =
      co_await handle.runtime->execute_script_sequence(std::move(steps), limit_of(std::min(step_limit_ms, handle.timeout_ms)));
  // Settles whose limit ended the step. With a step limit of 5000 and a handle limit of 3000 the
  // wait is 3000, so expiry becomes the handle's error; with a handle limit of 30000 the step
  // stays named, as it does when both are equal.
  if (outcome.timed_out && handle.timeout_ms < step_limit_ms) {
    outcome.timed_out.reset();
    outcome.answers.push_back(Err(ServerError::timeout(script_timeout_text(handle.timeout_ms))));
  }
  co_return outcome;
}

JsOp<json::Value> execute_awaited_script_with_timeout(JsRuntimeHandle handle, std::string name, std::string script) {
  // The thread's own wait outlasts the caller's limit a little, so that a
  // promise that never settles always ends in the caller's time-out, not in
  // whichever of the two clocks happens to fire first.
  constexpr std::uint64_t kWaitMargin = 250;
  // Keeps the addition from wrapping: 30000 becomes 30250, while a limit within 250 of the 64-bit
  // maximum is used as it is.
  const std::uint64_t wait_ms = handle.timeout_ms > std::numeric_limits<std::uint64_t>::max() - kWaitMargin
                                    ? handle.timeout_ms
                                    : handle.timeout_ms + kWaitMargin;
  co_return co_await race(handle.runtime->execute_script_awaited(std::move(name), std::move(script), wait_ms),
                          handle.timeout_ms, script_timeout_text(handle.timeout_ms));
}

JsOp<void> add_module_with_timeout(JsRuntimeHandle handle, std::string specifier, std::string code) {
  // Built before the call, because `specifier` is moved into it.
  auto message =
      fmt::format("Adding module (only) to loader timed out after {} ms for {}", handle.timeout_ms, specifier);
  co_return co_await race(handle.runtime->add_module_only(std::move(specifier), std::move(code)), handle.timeout_ms,
                          std::move(message));
}

JsOp<void> clear_caches_with_timeout(JsRuntimeHandle handle, std::string component_id) {
  auto message =
      fmt::format("Clearing module loader caches timed out after {} ms for {}", handle.timeout_ms, component_id);
  co_return co_await race(handle.runtime->clear_caches(std::move(component_id)), handle.timeout_ms,
                          std::move(message));
}

}  // namespace kelp::runtime
