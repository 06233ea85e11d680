// What a caller may add to one script call beyond its overall time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace kelp::runtime {

struct ScriptGuard {
  // Bounds the script's own run (not a wait for the promise it returns):
  // past it the script is stopped and answers JsExecution
  // "Script '{name}' execution timed out after {ms}ms".
  std::optional<std::uint64_t> run_limit_ms;
  // Asked from the JavaScript thread while a promise wait is open (so it
  // must be thread-safe and cheap); false ends the wait at once. Such a
  // wait runs beside other calls and holds no call lock of the runtime.
  std::function<bool()> wanted;
};

}  // namespace kelp::runtime
