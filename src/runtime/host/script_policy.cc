/*
 * Turns script names, failure texts and one environment variable into decisions, without keeping
 * any state. A name decides whether a returned promise is waited for and how far the base wait is
 * stretched. A failure text, together with the script's code, decides which error is reported or
 * whether the code is tried as a module. Where tests overlap the first match wins, so moving one
 * can change the outcome.
 */
#include "runtime/host/script_policy.h"

#include <cstdlib>
#include <initializer_list>
#include <limits>

namespace kelp::runtime {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (has(text, p)) return true;
  return false;
}

}  // namespace

bool needs_promise_handling(std::string_view name) {
  if (name.starts_with("promise_test_")) return true;
  if (name.starts_with("streaming_sim_")) return true;
  if (name == "<streaming_init>") return true;
  if (name.starts_with("<partial_render_")) return true;
  if (name.starts_with("<promise_resolution_")) return true;
  if (has_any(name, {"streaming", "async"})) return true;
  // `render_` has seven characters and `extract_rsc_` more, so a shorter name can match neither
  // test below.
  if (name.size() < 7) return false;
  if (name.starts_with("render_"))
    return has_any(name, {"Suspense", "Streaming", "Fetch", "Async", "Test", "Component", "Example"});
  if (name.starts_with("extract_rsc_")) return has_any(name, {"Suspense", "Streaming"});
  return false;
}

std::uint64_t promise_timeout_base(std::optional<std::string_view> value) {
  if (!value) return kDefaultPromiseTimeoutMs;
  std::string_view v = *value;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return kDefaultPromiseTimeoutMs;
  std::uint64_t n = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : v) {
    // One stray character rejects the whole value: "+1500" gives 1500, while "-5" and "10ms" give
    // the default. A plain "0" is accepted and means 0.
    if (c < '0' || c > '9') return kDefaultPromiseTimeoutMs;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, as unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161 a next digit of 5 just fits 64 bits, and a 6 gives the default.
    if (n > (max - d) / 10) return kDefaultPromiseTimeoutMs;
    n = n * 10 + d;
  }
  return n;
}

std::uint64_t promise_timeout_for(std::string_view name, std::uint64_t base) {
  std::uint64_t factor = 1;
  // Tested first, so a name with both "Suspense" and "Fetch" gets the larger factor: a base of
  // 2000 becomes 6000, not 4000.
  if (has(name, "Suspense"))
    factor = 3;
  else if (has_any(name, {"Streaming", "Fetch"}))
    factor = 2;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return base > max / factor ? max : base * factor;
}

std::uint64_t promise_timeout_ms(std::string_view name) {
  const char* raw = std::getenv(kPromiseTimeoutVariable);
  std::optional<std::string_view> value;
  if (raw) value = raw;
  return promise_timeout_for(name, promise_timeout_base(value));
}

PlainFailure classify_plain_failure(std::string_view text, std::string_view code) {
  if (has(text, "SyntaxError") &&
      has_any(text, {"Unexpected end of input", "Unexpected token", "Invalid left-hand side", "Missing",
                     "Unexpected character", "Unexpected identifier"}))
    return PlainFailure::SyntaxError;
  // Comes before the runtime-error test, so a text with both "TypeError" and "panicked" is
  // Critical.
  if (is_critical_text(text)) return PlainFailure::Critical;
  // The last condition lets a `module.exports` failure through when the code probes `typeof
  // module`, so that it can reach the retry as a module further down.
  if (has(text, "Error") &&
      (has(code, "throw") || has_any(text, {"Error:", "TypeError", "RangeError"})) &&
      !(has(text, "module.exports is not supported") && has(code, "typeof module")))
    return PlainFailure::RuntimeError;
  if (has_any(text, {"Cannot use import statement", "Unexpected token 'export'"}))
    return PlainFailure::RetryAsModule;
  if (has(text, "ReferenceError") && !has(code, "throw") && !has(text, "Error:") &&
      has_any(code, {"URL", "fetch", "TextEncoder", "crypto", "process", "global", "Buffer", "require",
                     "module", "exports", "__dirname", "__filename"}))
    return PlainFailure::RetryAsModule;
  if (has(text, "module.exports is not supported") && has(code, "typeof")) return PlainFailure::RetryAsModule;
  return PlainFailure::Failed;
}

bool is_critical_text(std::string_view text) { return has_any(text, {"assertion", "panicked"}); }

bool is_restart_text(std::string_view text) {
  return has_any(text, {"Module already evaluated", "JS executor failed to respond", "JS executor channel closed"});
}

bool is_module_runtime_text(std::string_view text) { return has_any(text, {"Module already evaluated", "assertion"}); }

}  // namespace kelp::runtime
