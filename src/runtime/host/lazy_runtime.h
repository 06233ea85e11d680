// Runtime objects that start the JavaScript thread on their first operation,
// own it until they go, and forward every operation to its client under a
// first-come mutex.
#pragma once

#include <memory>
#include <optional>

#include "runtime/host/executor_options.h"
#include "runtime/host/js_runtime_interface.h"

namespace kelp::runtime {

namespace detail {

struct LazyState;

// The operations, common to both lazy types.
class LazyRuntimeBase : public JsRuntimeInterface {
 public:
  JsOp<json::Value> execute_script(std::string name, std::string script) override;
  boost::asio::awaitable<std::optional<Result<json::Value, ServerError>>> execute_script_within(
      std::string name, std::string script, std::chrono::milliseconds limit, ScriptGuard guard) override;
  JsOp<json::Value> execute_script_awaited(std::string name, std::string script, std::uint64_t await_ms) override;
  boost::asio::awaitable<SequenceOutcome> execute_script_sequence(std::vector<SequenceStep> steps,
                                                                  std::chrono::milliseconds step_limit) override;
  JsOp<json::Value> execute_function(std::string function_name, json::Array args) override;
  JsOp<void> execute_script_streaming(std::string name, std::string script, wire::ChunkSender sender) override;
  JsOp<void> add_module_to_loader(std::string component_id) override;
  JsOp<std::size_t> load_es_module(std::string component_id) override;
  JsOp<json::Value> evaluate_module(std::size_t module_id) override;
  JsOp<json::Value> get_module_namespace(std::size_t module_id) override;
  JsOp<void> add_module_only(std::string specifier, std::string code) override;
  JsOp<void> clear_caches(std::string component_id) override;
  // Stops the JavaScript thread (bounded) and joins it.
  void shutdown() override;

  // The JavaScript thread's generation number (restarts included).
  std::shared_ptr<const GenerationCounter> generation() const;

 protected:
  LazyRuntimeBase(ExecutorOptions options, std::optional<EnvMap> env, bool with_env);
  ~LazyRuntimeBase() override { shutdown(); }

 private:
  std::shared_ptr<LazyState> state_;
};

}  // namespace detail

// Without an environment map. Two first calls racing may each start a
// thread; only the first stored client stays. execute_script and
// add_module_to_loader do not hold the mutex while they wait.
class LazyJsRuntime final : public detail::LazyRuntimeBase {
 public:
  explicit LazyJsRuntime(ExecutorOptions options = {});
};

// With an environment map, handed to the thread whichever operation comes
// first. The thread is started under the mutex, so exactly one starts, and
// operations reach the thread in the mutex's order: scripts and sequences
// hold it until their request is queued (a promise wait then runs beside
// other calls), every other operation until its reply is there.
class LazyJsRuntimeWithEnv final : public detail::LazyRuntimeBase {
 public:
  explicit LazyJsRuntimeWithEnv(EnvMap env, ExecutorOptions options = {});
};

}  // namespace kelp::runtime
