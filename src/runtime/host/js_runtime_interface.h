// The operations through which native code asks the JavaScript thread
// for work. Each call returns a self-contained pending operation (it owns its
// arguments and its references), which may be awaited on any thread's
// io_context. Destroying or cancelling it abandons the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "wire/stream_chunk.h"
#include "runtime/host/script_guard.h"
#include "runtime/host/script_sequence.h"
#include "errors/server_error.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::runtime {

template <class T>
using JsOp = boost::asio::awaitable<Result<T, ServerError>>;

class JsRuntimeInterface {
 public:
  virtual ~JsRuntimeInterface() = default;

  virtual JsOp<json::Value> execute_script(std::string name, std::string script) = 0;
  // Like execute_script, but a promise the script returns is waited for,
  // whatever the name, for at most `await_ms`; its settled value answers.
  virtual JsOp<json::Value> execute_script_awaited(std::string name, std::string script, std::uint64_t await_ms) = 0;
  virtual JsOp<json::Value> execute_function(std::string function_name, json::Array args) = 0;
  virtual JsOp<void> execute_script_streaming(std::string name, std::string script, wire::ChunkSender sender) = 0;
  virtual JsOp<void> add_module_to_loader(std::string component_id) = 0;
  virtual JsOp<std::size_t> load_es_module(std::string component_id) = 0;
  virtual JsOp<json::Value> evaluate_module(std::size_t module_id) = 0;
  virtual JsOp<json::Value> get_module_namespace(std::size_t module_id) = 0;
  virtual JsOp<void> add_module_only(std::string specifier, std::string code) = 0;
  virtual JsOp<void> clear_caches(std::string component_id) = 0;

  // execute_script whose wait ends after `limit`: nothing then, and the call
  // is abandoned. Implementations may bound the wait more cheaply than a
  // race against a timer, and apply `guard` (this default ignores it).
  virtual boost::asio::awaitable<std::optional<Result<json::Value, ServerError>>> execute_script_within(
      std::string name, std::string script, std::chrono::milliseconds limit, ScriptGuard guard);

  // Runs `steps` in order, each as its own execute_script(_awaited) request
  // would run (same processing, settling and answers), and stops after the
  // first failure. Each step's wait ends `step_limit` after it started (the
  // first one's after the call): the outcome then names that step and the
  // call is abandoned like any other given up. This default sends one
  // request per step.
  virtual boost::asio::awaitable<SequenceOutcome> execute_script_sequence(std::vector<SequenceStep> steps,
                                                                          std::chrono::milliseconds step_limit);

  // Shutdown: stops the JavaScript thread behind this object, if it owns
  // one, without awaiting calls in flight; they fail. Idempotent.
  virtual void shutdown() {}
};

}  // namespace kelp::runtime
