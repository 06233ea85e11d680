/*
 * Waits for a promise returned by a script and turns its outcome into JSON. A wait is either
 * direct, reading the promise's own state, or scripted, where handlers attached in JavaScript
 * record the outcome in a slot under the wait's id. finish_promise_wait() starts from such a wait,
 * pumps the event loop until the promise settles or time runs out, then asks promise_wait_answer()
 * for the value. Both kinds report rejection, timeout and an empty value as objects with the same
 * marker keys, and promise_failure() recognizes the first two.
 */
#include "runtime/host/promise_resolution.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/core/runtime.h"
#include "runtime/host/script_policy.h"
#include "runtime/core/host_queries.h"

namespace kelp::runtime {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Each wait gets its own id and slot, so a promise of an earlier request that
// settles late writes only into its own, abandoned slot. The three documented
// globals mirror the slot of the current wait. The texts never change (the id
// is kept in JavaScript), so V8 compiles each of them once.
constexpr const char* kSetupScript = R"JS((() => {
  const waits = globalThis.__kelp_promise_waits || (globalThis.__kelp_promise_waits = {});
  const id = (globalThis.__kelp_promise_next_id = (globalThis.__kelp_promise_next_id || 0) + 1);
  const slot = { value: null, complete: false };
  waits[id] = slot;
  globalThis.__kelp_promise_current = id;
  const publish = () => {
    if (globalThis.__kelp_promise_current === id) {
      globalThis.__promise_resolved_value = slot.value;
      globalThis.__promise_resolution_complete = slot.complete;
    }
  };
  const fail = (error) => {
    slot.value = {
      __promise_error: true,
      error: String(error),
      stack: (error && error.stack) || "No stack trace",
    };
    slot.complete = true;
    publish();
  };
  try {
    const promise = globalThis.__current_promise_object;
    if (!promise || typeof promise.then !== "function") {
      slot.value = { __error: "Not a valid promise", received: typeof promise, promiseToString: String(promise) };
      slot.complete = true;
      publish();
      return id;
    }
    publish();
    promise.then((value) => {
      slot.value = value;
      slot.complete = true;
      publish();
    }).catch(fail);
  } catch (error) {
    fail(error);
  }
  return id;
})())JS";

// True only if the current wait's slot still exists and is complete; a slot already extracted
// gives false.
constexpr const char* kCompletionCheckScript =
    "(() => { const w = globalThis.__kelp_promise_waits; const id = globalThis.__kelp_promise_current; "
    "return !!w && !!w[id] && w[id].complete === true; })()";

// Deleting the slot keeps the table from growing, and means a wait can be extracted only once: a
// second try would report a timeout. Only null and undefined count as no value, so 0, false and ""
// are returned as they are.
constexpr const char* kExtractScript = R"JS((() => {
  const waits = globalThis.__kelp_promise_waits || {};
  const id = globalThis.__kelp_promise_current;
  const slot = waits[id] || { value: null, complete: false };
  delete waits[id];
  if (slot.value !== null && slot.value !== undefined) return slot.value;
  if (slot.complete === true) return { __completion_error: "Promise completed but no value stored" };
  return {
    __timeout_error: "Promise did not resolve in time",
    __debug_info: { completion_flag: slot.complete, resolved_value: slot.value },
  };
})())JS";

// The scripts below act on the current wait's slot.
void make_current(Runtime& runtime, const PromiseWait& wait) {
  // Another wait may have become current since this one began. If wait 2 started after wait 1,
  // reading wait 1 without this would look at slot 2. Direct waits have no id and no slot.
  if (wait.id) (void)set_global(runtime, "__kelp_promise_current", *wait.id);
}

// A check script that fails to run counts as not complete, so the caller keeps waiting until its
// limit.
bool check_promise_completion(Runtime& runtime, const JsValue& promise, const PromiseWait& wait) {
  if (wait.direct) return !is_pending_promise(runtime, promise);
  make_current(runtime, wait);
  auto result = runtime.execute_script("promise_completion_check", kCompletionCheckScript);
  return result && is_truthy(runtime, result.value());
}

// What the extract script answers, read from the promise itself.
Result<json::Value, ServerError> direct_answer(Runtime& runtime, const JsValue& result) {
  // No settled state means the promise is still pending, which is answered with the same timeout
  // object the extract script builds.
  auto settled = settled_promise(runtime, result);
  if (!settled) {
    json::Object debug;
    debug["completion_flag"] = false;
    debug["resolved_value"] = nullptr;
    json::Object o;
    o["__timeout_error"] = "Promise did not resolve in time";
    o["__debug_info"] = std::move(debug);
    return json::Value(std::move(o));
  }
  if (settled->fulfilled) {
    // A promise resolved with null or undefined gets the completion marker, not a JSON null, just
    // as in the script.
    if (is_nullish(runtime, settled->value)) {
      json::Object o;
      o["__completion_error"] = "Promise completed but no value stored";
      return json::Value(std::move(o));
    }
    return value_to_json(runtime, settled->value);
  }
  const JsValue& reason = settled->value;
  json::Object o;
  o["__promise_error"] = true;
  // Turning the reason into a string can itself fail, so a fixed text stands in.
  o["error"] = js_string(runtime, reason).value_or("[unprintable rejection]");
  json::Value stack = "No stack trace";
  // A missing or falsy stack, or one that cannot be converted, leaves the default text in place.
  if (auto member = js_member(runtime, reason, "stack"); member && is_truthy(runtime, *member))
    if (auto text = value_to_json(runtime, *member)) stack = std::move(text).value();
  o["stack"] = std::move(stack);
  return json::Value(std::move(o));
}

}  // namespace

// A caller's `done` replaces the default test entirely; an empty one selects it.
asio::awaitable<Result<LoopOutcome, CoreError>> run_until_settled(Runtime& runtime, std::chrono::milliseconds limit,
                                                                 std::function<bool()> done) {
  // Settled means the work of whoever runs now: what other requests left
  // running (a timer chain, a polling loop) does not hold this run up.
  if (!done)
    done = [&runtime, horizon = Clock::now() + limit, tag = runtime.work_tag()] {
      // The horizon is fixed once when the run begins and does not move on with each test.
      return runtime.settled_before(horizon, tag);
    };
  return runtime.run_event_loop_for(limit, std::move(done));
}

// Without a limit the general cap applies, and a longer limit is cut down to it. Success says only
// that the loop ran without error, not that `done` became true, so callers must test their
// condition again. The error kind depends on whether the text is critical.
asio::awaitable<Result<void, ServerError>> pump_event_loop(Runtime& runtime, std::string context,
                                                           std::optional<std::chrono::milliseconds> limit,
                                                           std::function<bool()> done) {
  auto bound = limit ? std::min(*limit, kEventLoopRunLimit) : kEventLoopRunLimit;
  auto run = co_await run_until_settled(runtime, bound, std::move(done));
  if (run) co_return Ok{};
  const std::string& text = run.error().display();
  if (is_critical_text(text))
    co_return Err(ServerError::js_runtime(fmt::format("Critical runtime error in {}: {}", context, text)));
  co_return Err(ServerError::js_execution(fmt::format("Event loop error in {}: {}", context, text)));
}

// No value means there is nothing to wait for: the result is not a promise, or the set-up script
// failed. The global must be set before that script runs, as it reads the promise from there.
std::optional<PromiseWait> start_promise_wait(Runtime& runtime, const std::string&, const JsValue& result) {
  if (!is_native_promise(runtime, result)) return std::nullopt;
  // The outcome is not looked at: the set-up script reports a missing promise.
  (void)set_global(runtime, "__current_promise_object", result);
  auto id = runtime.execute_script("promise_setup", kSetupScript);
  if (!id) return std::nullopt;
  return PromiseWait{std::move(id).value()};
}

std::optional<PromiseWait> start_direct_promise_wait(Runtime& runtime, const std::string& name,
                                                     const JsValue& result) {
  if (!is_native_promise(runtime, result)) return std::nullopt;
  // A direct wait needs no slot or id. If handle_promise() reports false, the scripted wait is
  // used instead.
  if (handle_promise(runtime, result)) return PromiseWait{std::nullopt, true};
  return start_promise_wait(runtime, name, result);
}

// The pending test comes first and spares running the check script. Both are needed for a scripted
// wait, since a promise can be settled while the handler that fills the slot is still queued.
bool promise_wait_complete(Runtime& runtime, const JsValue& result, const PromiseWait& wait) {
  return !is_pending_promise(runtime, result) && check_promise_completion(runtime, result, wait);
}

Result<json::Value, ServerError> promise_wait_answer(Runtime& runtime, const JsValue& result, const PromiseWait& wait) {
  if (wait.direct) return direct_answer(runtime, result);
  make_current(runtime, wait);
  auto extracted = runtime.execute_script("promise_extract_value", kExtractScript);
  // If the extract script fails, the promise object itself is converted as the answer.
  if (!extracted) return value_to_json(runtime, result);
  return value_to_json(runtime, extracted.value());
}

// Running out of time is not an error result: the loop just ends and the answer carries the
// timeout marker if the outcome is still unknown. A limit of 0 never pumps and answers from the
// present state.
asio::awaitable<Result<json::Value, ServerError>> finish_promise_wait(Runtime& runtime, std::string name,
                                                                     JsValue result, PromiseWait wait,
                                                                     std::optional<std::uint64_t> limit_ms) {
  // The loop waits for the promise itself, not for whatever else the page
  // left pending; the completion check then confirms the handlers ran.
  auto settled = [&runtime, &result] { return !is_pending_promise(runtime, result); };
  // Clamped so the arithmetic below cannot overflow; still far beyond any caller's limit.
  const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(limit_ms ? *limit_ms : promise_timeout_ms(name), 1ull << 40));
  const auto start = Clock::now();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (elapsed >= limit) break;
    // Each pass gets only the time left: with a limit of 100 ms and 60 ms gone, the loop may run
    // for 40. `settled` is copied, not moved, because the next pass needs it again.
    auto pumped = co_await pump_event_loop(runtime, fmt::format("promise resolution iteration for '{}'", name),
                                           limit - elapsed, settled);
    if (!pumped) co_return Err(std::move(pumped).error());
    if (check_promise_completion(runtime, result, wait)) break;
    // Getting here means the pump ended before the wait was complete, so a short pause avoids
    // spinning. It is not cut to the time left: with 3 ms remaining it still asks for 5, and the
    // next pass then ends the loop.
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return promise_wait_answer(runtime, result, wait);
}

asio::awaitable<Result<json::Value, ServerError>> resolve_promise_result(Runtime& runtime, std::string name,
                                                                        JsValue result) {
  auto wait = start_promise_wait(runtime, name, result);
  // Plain values, and promises whose wait could not be set up, are converted at once.
  if (!wait) co_return value_to_json(runtime, result);
  co_return co_await finish_promise_wait(runtime, std::move(name), std::move(result), *wait);
}

// Returns the error text for a timeout or a rejection. For example, `__promise_error` true with
// `error` "TypeError: x" gives "TypeError: x", and without a string `error` it gives "promise
// rejected". Other answers, including one marked `__completion_error`, give no value and so are
// not failures.
std::optional<std::string> promise_failure(const json::Value& answer) {
  const auto* o = answer.if_object();
  if (!o) return std::nullopt;
  if (const auto* timeout = o->if_contains("__timeout_error"); timeout && timeout->is_string())
    return std::string(timeout->get_string());
  if (const auto* rejected = o->if_contains("__promise_error"); rejected && rejected->is_bool() && rejected->get_bool()) {
    const auto* error = o->if_contains("error");
    return error && error->is_string() ? std::string(error->get_string()) : std::string("promise rejected");
  }
  return std::nullopt;
}

}  // namespace kelp::runtime
