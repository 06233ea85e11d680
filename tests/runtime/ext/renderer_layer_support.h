// A runtime instance of the server's full extension list, for the tests of
// the renderer layer's JavaScript, with console capture and id masking.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "runtime/ext/extension_list/extension_list.h"
#include "runtime/ext/options/extension_options.h"
#include "runtime/ext/web_runtime_support.h"

namespace kelp::runtime::testing {

// `lines()` answers the console.error/warn lines since the last call;
// `norm(v)` is the JSON text of v with generated ids masked as "<prefix>ID".
constexpr const char* kLayerTestPrelude = R"JS(
globalThis.__lines = [];
for (const level of ['error', 'warn'])
  console[level] = (...a) => __lines.push(a.map((x) => (x instanceof Error ? x.message : String(x))).join(' '));
globalThis.lines = () => __lines.splice(0).join('\n');
globalThis.norm = (v) => JSON.stringify(v)
  .replace(/(element-|error-)\d+-[0-9a-z]{1,9}/g, '$1ID')
  .replace(/(boundary_|promise_|suspense_)\d+_[0-9a-z]{1,9}/g, '$1ID');
globalThis.h = React.createElement;
'ready';
)JS";

inline std::unique_ptr<Runtime> make_layer_runtime() {
  auto rt = make_runtime(ext::build_extensions(ext::default_extension_options(), false));
  if (rt) {
    EXPECT_EQ(eval(*rt, kLayerTestPrelude), "ready");
  }
  return rt;
}

struct ScriptCase {
  const char* what;
  const char* code;
  const char* expected;
};

// Each case runs as a block, so its declarations stay its own.
inline void run_cases(Runtime& rt, std::initializer_list<ScriptCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(eval(rt, std::string("{") + c.code + "}"), c.expected);
  }
}

}  // namespace kelp::runtime::testing
