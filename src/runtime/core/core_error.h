// The failure of a runtime-core operation. Callers classify failures by
// substrings of the display text, so every text the core writes itself, and
// every engine text callers test for, is listed in failure_text below.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kelp::runtime {

namespace failure_text {
// Written by the core.
inline constexpr std::string_view kUncaught = "Uncaught ";
inline constexpr std::string_view kUncaughtInPromise = "Uncaught (in promise) ";
inline constexpr std::string_view kLocationPrefix = "\n    at ";
inline constexpr std::string_view kModuleAlreadyEvaluated = "Module already evaluated";
inline constexpr std::string_view kExecutionTerminated = "Execution terminated";
inline constexpr std::string_view kHeapLimit = "JavaScript heap limit reached";
inline constexpr std::string_view kModuleNotFound = "Module not found";
inline constexpr std::string_view kTopLevelAwaitStalled = "Top-level await never settled";

// Written by V8 10.2 and tested for by the runtime host.
inline constexpr std::string_view kSyntaxError = "SyntaxError";
inline constexpr std::string_view kReferenceError = "ReferenceError";
inline constexpr std::string_view kTypeError = "TypeError";
inline constexpr std::string_view kImportOutsideModule = "Cannot use import statement";
inline constexpr std::string_view kUnexpectedExport = "Unexpected token 'export'";
}  // namespace failure_text

class CoreError {
 public:
  enum class Kind { Exception, Terminated, Setup };

  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static CoreError setup(std::string text) { return {Kind::Setup, std::move(text)}; }

  Kind kind() const { return kind_; }
  // One fixed format for thrown values:
  //   "Uncaught <stack, or the value as text>" and, when the stack names no
  //   location, "\n    at <script or module>:<line>:<column>".
  // Rejections read "Uncaught (in promise) ..." instead.
  const std::string& display() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace kelp::runtime
