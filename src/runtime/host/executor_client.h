// The runtime interface over the JavaScript thread's request queue: each
// operation is one request with a one-shot reply.
#pragma once

#include <string>

#include "runtime/host/js_request.h"
#include "runtime/host/js_runtime_interface.h"
#include "util/async_mutex.h"

namespace kelp::runtime {

// "stream_" + milliseconds since the Unix epoch (0 before it).
std::string new_stream_id();

class JsExecutorClient final : public JsRuntimeInterface {
 public:
  explicit JsExecutorClient(JsRequestSender sender) : sender_(std::move(sender)) {}

  JsOp<json::Value> execute_script(std::string name, std::string script) override;
  boost::asio::awaitable<std::optional<Result<json::Value, ServerError>>> execute_script_within(
      std::string name, std::string script, std::chrono::milliseconds limit, ScriptGuard guard) override;
  JsOp<json::Value> execute_script_awaited(std::string name, std::string script, std::uint64_t await_ms) override;
  boost::asio::awaitable<SequenceOutcome> execute_script_sequence(std::vector<SequenceStep> steps,
                                                                  std::chrono::milliseconds step_limit) override;
  // The overloads with `order` let that lock go once the request is queued:
  // holders of the lock reach the JavaScript thread in the lock's order,
  // without waiting for each other's replies.
  boost::asio::awaitable<std::optional<Result<json::Value, ServerError>>> execute_script_within(
      std::string name, std::string script, std::chrono::milliseconds limit, ScriptGuard guard,
      async::AsyncMutex::Guard order);
  // The same, the first step's wait counted from `start` (a caller that
  // waited for its turn before sending).
  boost::asio::awaitable<SequenceOutcome> execute_script_sequence_since(std::vector<SequenceStep> steps,
                                                                        std::chrono::milliseconds step_limit,
                                                                        std::chrono::steady_clock::time_point start,
                                                                        async::AsyncMutex::Guard order);
  JsOp<json::Value> execute_function(std::string function_name, json::Array args) override;
  JsOp<void> execute_script_streaming(std::string name, std::string script, wire::ChunkSender sender) override;
  JsOp<void> add_module_to_loader(std::string component_id) override;
  JsOp<std::size_t> load_es_module(std::string component_id) override;
  JsOp<json::Value> evaluate_module(std::size_t module_id) override;
  JsOp<json::Value> get_module_namespace(std::size_t module_id) override;
  JsOp<void> add_module_only(std::string specifier, std::string code) override;
  JsOp<void> clear_caches(std::string component_id) override;

 private:
  JsRequestSender sender_;
};

}  // namespace kelp::runtime
