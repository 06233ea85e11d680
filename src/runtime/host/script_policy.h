// Decisions the JavaScript thread takes from a script's name or from the
// display text of a failure. All tests are exact, case-sensitive substrings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelp::runtime {

// Whether a plain script's result is examined for a promise to wait for.
bool needs_promise_handling(std::string_view name);

// Script batches run under this prefix and the member count; their answer
// is read member by member when every member succeeded.
inline constexpr std::string_view kScriptBatchPrefix = "batch_execution_";
inline bool is_script_batch_name(std::string_view name) { return name.starts_with(kScriptBatchPrefix); }

inline constexpr std::uint64_t kDefaultPromiseTimeoutMs = 2000;
inline constexpr const char* kPromiseTimeoutVariable = "KELP_PROMISE_RESOLUTION_TIMEOUT_MS";

// Base wait from the variable's value: an optional "+" and decimal digits
// fitting 64 bits; anything else (or no value) gives the default.
std::uint64_t promise_timeout_base(std::optional<std::string_view> value);

// Limit for `name` given a base: x3 for "Suspense", x2 for "Streaming" or
// "Fetch" (saturating).
std::uint64_t promise_timeout_for(std::string_view name, std::uint64_t base);

// Reads the variable on every call.
std::uint64_t promise_timeout_ms(std::string_view name);

// What a plain script's failure becomes.
enum class PlainFailure {
  SyntaxError,    // JsExecution "Syntax error in script '{}': {}"
  Critical,       // JsRuntime "Critical runtime error: {}"
  RuntimeError,   // JsExecution "Runtime error in script '{}': {}"
  RetryAsModule,  // the code is loaded as a module instead
  Failed,         // JsExecution "Failed to execute script '{}': {}"
};

PlainFailure classify_plain_failure(std::string_view failure_text, std::string_view code);

// "assertion" or "panicked": the runtime core is in doubt.
bool is_critical_text(std::string_view text);

// A failed ExecuteScript whose text holds one of these restarts the runtime.
bool is_restart_text(std::string_view text);

// "Module already evaluated" or "assertion": reported as a runtime error by
// the module paths.
bool is_module_runtime_text(std::string_view text);

}  // namespace kelp::runtime
