/*
 * Waits for one Suspense promise on the JavaScript thread and turns its outcome into either a
 * boundary update or a log entry. The coroutine builds a script for the promise, runs it under a
 * guard, reads the `result` member of the answer and, on success, draws a row id and passes the
 * content to the update channel. Failures end in the log and aren't returned to the caller. After
 * either outcome the promise is taken out of the shared table, under its mutex.
 */
#include "rsc/streaming/promise_resolution.h"

#include "rsc/streaming/streaming_scripts.h"
#include "util/log.h"

#include <utility>

namespace kelp::rsc::streaming {

namespace {

constexpr std::string_view kTarget = "kelp::rsc::streaming";
// Arrays and objects nested 128 deep are refused when a result is read back.
constexpr std::size_t kResultDepth = 127;

// Falls back alike for a value that isn't an object, a missing key and a member that isn't a
// string, so callers need no checks of their own.
std::string string_member(const json::Value& value, std::string_view key, std::string_view fallback) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  return member && member->is_string() ? std::string(member->get_string()) : std::string(fallback);
}

// Calls itself for elements and members, so the recursion goes as deep as the value; promise
// results were parsed with a depth limit before they get here.
void append_debug(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "Null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "Bool(true)" : "Bool(false)"; return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: out += "Number(" + json::to_string(value) + ")"; return;
    case boost::json::kind::string:
      out += "String(";
      json::append_quoted(out, value.get_string());
      out += ")";
      return;
    case boost::json::kind::array: {
      out += "Array [";
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, element);
      }
      out += "]";
      return;
    }
    case boost::json::kind::object: {
      out += "Object {";
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ", ";
        first = false;
        json::append_quoted(out, member.key());
        out += ": ";
        append_debug(out, member.value());
      }
      out += "}";
      return;
    }
  }
}

void log_failed_resolution(const std::string& boundary_id, const json::Value& result) {
  log::error(kTarget,
             "Promise resolution failed for boundary {}: {} (Details: error={}, stack={}, errorName={}, "
             "errorToString={}, debug_info={})",
             boundary_id, string_member(result, "error", "Unknown error"), string_member(result, "error", "N/A"),
             string_member(result, "stack", "N/A"), string_member(result, "errorName", "N/A"),
             string_member(result, "errorToString", "N/A"), json_debug_form(result));
}

}  // namespace

// An element that isn't an object still yields a promise: id "unknown", boundary "root" and the
// given component id as its path.
PendingPromise pending_promise_from(const json::Value& element, std::string_view component_id) {
  return PendingPromise{string_member(element, "id", "unknown"), string_member(element, "boundaryId", "root"),
                        string_member(element, "componentPath", component_id)};
}

std::string json_debug_form(const json::Value& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

boost::asio::awaitable<void> resolve_suspense_promise(PendingPromise promise, runtime::JsRuntimeHandle runtime,
                                                      RowCounter row_counter, UpdateSender updates,
                                                      std::shared_ptr<PendingPromiseTable> pending,
                                                      std::function<bool()> wanted) {
  const std::string name = promise_resolution_name(promise.id);
  // Refers into `promise`, which the coroutine holds by value, so it stays valid across the waits
  // below.
  const std::string& boundary_id = promise.boundary_id;
  runtime::ScriptGuard guard;
  guard.wanted = std::move(wanted);
  // Built before the wait: GCC 12 mishandles braced temporaries in a co_await.
  const std::vector<std::string> ids{promise.id};
  const std::vector<std::string> boundaries{promise.boundary_id};
  std::string script = promise_resolution_script(ids, boundaries);
  auto answer = co_await runtime::execute_script_with_timeout(runtime, name, std::move(script), std::move(guard));
  if (!answer) {
    log::error(kTarget, "Failed to execute promise resolution script {} for boundary {}: {}", name, boundary_id,
               answer.error().display());
  } else {
    const auto* object = answer.value().if_object();
    const auto* member = object ? object->if_contains("result") : nullptr;
    // A wait that ran out answers the host's time-out object itself.
    if (!member && object && object->if_contains("__timeout_error")) member = &answer.value();
    // A missing `result` becomes the text "null", which parses, isn't an object and so ends in the
    // failed-resolution log.
    const std::string text = member ? json::to_string(*member) : std::string("null");
    // Writing the value out and parsing it again is what applies the depth limit; the same text
    // serves the error log.
    auto result = json::parse(text, kResultDepth);
    if (!result) {
      log::error(kTarget, "Failed to parse promise resolution result for {}: {} - Raw result: {} - Script: {}",
                 boundary_id, result.error().to_string(), text, name);
    } else if (const auto* outcome = result.value().if_object();
               outcome && outcome->if_contains("success") && outcome->at("success") == true) {
      BoundaryUpdate update;
      update.boundary_id = boundary_id;
      if (const auto* content = outcome->if_contains("content")) update.content = *content;
      // Taken only on success, so failed promises use up no row ids. `fetch_add` returns the old
      // value: a counter at 4 gives row 5 and then holds 5.
      update.row_id = row_counter->fetch_add(1) + 1;
      if (!co_await updates.send(std::move(update)))
        log::error(kTarget, "Failed to send boundary update for {}: channel closed", boundary_id);
    } else {
      log_failed_resolution(boundary_id, result.value());
    }
  }
  // Reached after failures too. Erasing an id that is already gone does nothing, so a repeated id
  // is no error here.
  auto lock = co_await pending->mutex.lock();
  pending->entries.erase(promise.id);
}

}  // namespace kelp::rsc::streaming
