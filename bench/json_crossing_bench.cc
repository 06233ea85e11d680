// Where the time of a large result goes: making the rows in JavaScript, the
// whole crossing to a native value, the native parse of its JSON text, and
// the engine's own JSON.stringify of the rows for comparison.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/core/runtime.h"
#include "runtime/ext/kelp/kelp_extension.h"
#include "util/json.h"

#include "rows_script.h"

namespace {

using kelp::bench::kRowsScript;
using namespace kelp::runtime;
using Clock = std::chrono::steady_clock;

template <class F>
double per_call_us(int n, F f) {
  for (int i = 0; i < n / 10; ++i) f();  // warm up
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

}  // namespace

int main() {
  RuntimeOptions options;
  options.extensions = {ext::kelp_extension()};
  auto created = Runtime::create(std::move(options));
  if (!created) return 1;
  auto rt = std::move(created).value();
  const int n = 300;

  const double script = per_call_us(n, [&] {
    if (!rt->execute_script("rows.js", kRowsScript)) std::abort();
  });
  const double crossing = per_call_us(n, [&] {
    auto value = rt->execute_script("rows.js", kRowsScript);
    if (!value || !rt->to_json(value.value())) std::abort();
  }) - script;
  auto value = rt->execute_script("rows.js", kRowsScript);
  const std::string text = kelp::json::to_string(rt->to_json(value.value()).value());
  const double parse = per_call_us(n, [&] {
    if (!kelp::json::parse(text)) std::abort();
  });
  // The engine's own JSON.stringify of the same rows, inside JavaScript: the
  // floor for any crossing that goes through JSON text.
  const std::string stringify_script = std::string("JSON.stringify(") + kRowsScript + ").length";
  const double stringify = per_call_us(n, [&] {
    if (!rt->execute_script("rows.js", stringify_script)) std::abort();
  }) - script;
  std::printf("1000 rows (%zu bytes of JSON): script %.0f us, crossing %.0f us, of which native parse %.0f us\n",
              text.size(), script, crossing, parse);
  std::printf("  the engine's JSON.stringify of the same rows: %.0f us\n", stringify);
  return 0;
}
