// The V8 side of the transpiler: an isolate running the bundled transpiler.
// Used only by the transpiler's own thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelp::runtime::transpiler {

class TranspilerIsolate {
 public:
  enum class Entry { TranspileModule, TransformComponent };

  static Result<std::unique_ptr<TranspilerIsolate>, std::string> create();
  ~TranspilerIsolate();
  TranspilerIsolate(const TranspilerIsolate&) = delete;
  TranspilerIsolate& operator=(const TranspilerIsolate&) = delete;

  // Calls a bundle entry with (source, argument) and answers its JSON text,
  // or a failure text (a thrown error, or the heap running out).
  Result<std::string, std::string> call(Entry entry, std::string_view source, std::string_view argument);
  // The engine's message for a module text that does not compile, such as
  // "SyntaxError: Identifier 'x' has already been declared (3:7)".
  std::optional<std::string> module_compile_error(std::string_view code);
  // Names a bare context's global object has, inherited ones included.
  std::vector<std::string> global_names();
  // Set once the heap ran out; the isolate must be replaced.
  bool broken() const;

  struct Impl;

 private:
  explicit TranspilerIsolate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelp::runtime::transpiler
