// Waiting for a promise that a plain script returned, and driving the event
// loop on behalf of a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/core/host_queries.h"
#include "runtime/core/js_value.h"
#include "runtime/core/runtime.h"
#include "errors/server_error.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::runtime {

// Longest single event-loop run. Work still pending after it (an op that
// never settles, a long timer) keeps running on the JavaScript
// thread's loop between and during later requests.
inline constexpr std::chrono::milliseconds kEventLoopRunLimit{1000};

// Runs the event loop until it has settled or `limit` passed. Settled means
// nothing is pending but repeating timers and one-shot timers due after
// `limit`: a page interval never lets the loop idle, and a timer set for
// later would cost every run its whole limit. Those timers keep firing
// between and during later runs. With `done`, the run ends once that holds
// instead.
boost::asio::awaitable<Result<LoopOutcome, CoreError>> run_until_settled(Runtime& runtime,
                                                                        std::chrono::milliseconds limit,
                                                                        std::function<bool()> done = nullptr);

// Runs the event loop until settled (or `done`) or until `limit` (at most
// kEventLoopRunLimit). Failures: JsRuntime "Critical runtime error in {}: {}"
// when the text holds "assertion" or "panicked", else JsExecution
// "Event loop error in {}: {}", with `context` and the failure text.
boost::asio::awaitable<Result<void, ServerError>> pump_event_loop(
    Runtime& runtime, std::string context, std::optional<std::chrono::milliseconds> limit = std::nullopt,
    std::function<bool()> done = nullptr);

// A wait for a promise whose handlers are attached; `id` names its slot.
// A direct wait has no slot and runs no scripts: the promise itself is read.
struct PromiseWait {
  std::optional<JsValue> id;
  bool direct = false;
};

// Attaches the wait's handlers when `result` is a native promise, so its
// rejection, however soon, is the request's answer rather than an event-loop
// failure. Nothing when there is no promise to wait for (or the set-up
// failed): the answer is then the value itself.
std::optional<PromiseWait> start_promise_wait(Runtime& runtime, const std::string& name, const JsValue& result);
// The same answers without the wait's scripts and globals, for awaited
// scripts whose names do not ask for promise handling.
std::optional<PromiseWait> start_direct_promise_wait(Runtime& runtime, const std::string& name,
                                                     const JsValue& result);

// The answer of a started wait (waiting at most `limit_ms`, by default
// promise_timeout_ms(name)).
boost::asio::awaitable<Result<json::Value, ServerError>> finish_promise_wait(
    Runtime& runtime, std::string name, JsValue result, PromiseWait wait,
    std::optional<std::uint64_t> limit_ms = std::nullopt);

// Whether a started wait's promise has settled and its handlers have run.
bool promise_wait_complete(Runtime& runtime, const JsValue& result, const PromiseWait& wait);
// The answer of a started wait now: the settled value, the failure object,
// or the "__timeout_error" object while still pending. Ends the wait.
Result<json::Value, ServerError> promise_wait_answer(Runtime& runtime, const JsValue& result, const PromiseWait& wait);

// Both steps: the settled value of a promise, or the value itself.
boost::asio::awaitable<Result<json::Value, ServerError>> resolve_promise_result(Runtime& runtime, std::string name,
                                                                               JsValue result);

// The failure text of a waited promise's answer: the "__promise_error"
// object of a rejection, or the "__timeout_error" object; nothing for a
// settled value.
std::optional<std::string> promise_failure(const json::Value& answer);

}  // namespace kelp::runtime
