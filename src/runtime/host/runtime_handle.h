// The one road from the HTTP side into JavaScript: the shared runtime object
// and the time limit every call through the wrappers gets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/host/executor_options.h"
#include "runtime/host/js_runtime_interface.h"

namespace kelp::runtime {

inline constexpr std::uint64_t kDefaultJsTimeoutMs = 30000;

struct JsRuntimeHandle {
  std::shared_ptr<JsRuntimeInterface> runtime;
  std::uint64_t timeout_ms = kDefaultJsTimeoutMs;
  // Advanced at every build of a runtime instance (restarts included), so
  // holders can tell that JavaScript state was lost.
  std::shared_ptr<const GenerationCounter> generation;

  std::uint64_t current_generation() const { return generation ? generation->current() : 0; }
};

// With a map: a LazyJsRuntimeWithEnv; without: a LazyJsRuntime. Starts nothing.
JsRuntimeHandle create_js_runtime(std::optional<EnvMap> env, ExecutorOptions options = {});

// Each waits at most `timeout_ms`; expiry is a Timeout error. A script still
// running at expiry is terminated and its runtime instance replaced.
JsOp<json::Value> execute_script_with_timeout(JsRuntimeHandle handle, std::string name, std::string script);
// The same with a guard on the script's own run and on its promise wait.
JsOp<json::Value> execute_script_with_timeout(JsRuntimeHandle handle, std::string name, std::string script,
                                              ScriptGuard guard);
// The same, answering the settled value of a promise the script returns
// (whatever its name); the wait is bounded by the same limit.
JsOp<json::Value> execute_awaited_script_with_timeout(JsRuntimeHandle handle, std::string name, std::string script);
// The steps as one sequence (JsRuntimeInterface::execute_script_sequence),
// each step's wait bounded by `step_limit_ms` or the handle's limit,
// whichever is shorter. When the handle's limit ends a step, that limit's
// Timeout error (as the calls above word it) is the outcome's one answer;
// the outcome names a step (`timed_out`) only when `step_limit_ms` ended it.
boost::asio::awaitable<SequenceOutcome> execute_script_sequence_with_timeout(JsRuntimeHandle handle,
                                                                            std::vector<SequenceStep> steps,
                                                                            std::uint64_t step_limit_ms);
JsOp<void> add_module_with_timeout(JsRuntimeHandle handle, std::string specifier, std::string code);
JsOp<void> clear_caches_with_timeout(JsRuntimeHandle handle, std::string component_id);

}  // namespace kelp::runtime
