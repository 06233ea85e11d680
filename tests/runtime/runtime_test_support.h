// Small helpers shared by the runtime tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/core/runtime.h"
#include "runtime/ext/kelp/kelp_extension.h"
#include "runtime/memory_loader.h"

namespace kelp::runtime::testing {

inline std::unique_ptr<Runtime> make_runtime(RuntimeOptions options) {
  auto r = Runtime::create(std::move(options));
  if (!r) ADD_FAILURE() << r.error().display();
  return r ? std::move(r).value() : nullptr;
}

inline std::unique_ptr<Runtime> make_runtime(std::vector<Extension> extensions = {},
                                             std::shared_ptr<ModuleLoader> loader = nullptr) {
  RuntimeOptions options;
  options.extensions = std::move(extensions);
  options.loader = std::move(loader);
  return make_runtime(std::move(options));
}

inline std::string to_text(Runtime& rt, const JsValue& value) {
  Runtime::Scope scope(rt);
  return *v8::String::Utf8Value(scope.isolate(), value.get(scope.isolate()));
}

// Runs a script and answers its completion value as text, or "ERR: " and
// the failure's display text.
inline std::string eval(Runtime& rt, const std::string& code) {
  auto r = rt.execute_script("test.js", code);
  if (!r) return "ERR: " + r.error().display();
  return to_text(rt, r.value());
}

// The display text of a failed loop run, or "" when it ran to idle.
inline std::string run_loop(Runtime& rt) {
  auto r = run_blocking(rt, rt.run_event_loop());
  return r ? "" : r.error().display();
}

}  // namespace kelp::runtime::testing
