// Waiting for a promise that a plain script returned, and driving the event
// loop on behalf of a request.
#pragma once

#include <chrono>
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
// idle, or nothing pending but repeating timers: a page interval never lets
// the loop idle, and waiting it out would cost every run its whole limit. The
// intervals keep firing between and during later runs.
boost::asio::awaitable<Result<LoopOutcome, CoreError>> run_until_settled(Runtime& runtime,
                                                                        std::chrono::milliseconds limit);

// Runs the event loop until settled or until `limit` (at most
// kEventLoopRunLimit). Failures: JsRuntime "Critical runtime error in {}: {}"
// when the text holds "assertion" or "panicked", else JsExecution
// "Event loop error in {}: {}", with `context` and the failure text.
boost::asio::awaitable<Result<void, ServerError>> pump_event_loop(
    Runtime& runtime, std::string context, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The answer for a plain script's result: the settled value of a promise
// (waiting at most promise_timeout_ms(name)), or the value itself.
boost::asio::awaitable<Result<json::Value, ServerError>> resolve_promise_result(Runtime& runtime, std::string name,
                                                                               JsValue result);

}  // namespace kelp::runtime
