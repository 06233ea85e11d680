// Figures for the runtime core: instance creation with the base extension,
// sync op calls, and a script round trip to JSON.
#if __has_include(<benchmark/benchmark.h>)
#include <benchmark/benchmark.h>

#include "runtime/core/runtime.h"
#include "runtime/ext/kelp/kelp_extension.h"
#include "runtime/core/value_conversion.h"

namespace {

using namespace kelp::runtime;

// Aborts when creation fails, so a benchmark is never timed against a runtime that doesn't exist.
std::unique_ptr<Runtime> make(std::vector<Extension> extensions) {
  RuntimeOptions options;
  options.extensions = std::move(extensions);
  auto r = Runtime::create(std::move(options));
  if (!r) std::abort();
  return std::move(r).value();
}

void BM_CreateRuntimeWithBaseExtension(benchmark::State& state) {
  for (auto _ : state) {
    // The runtime is destroyed at the end of each iteration, so the time covers teardown as well
    // as creation.
    auto rt = make({ext::kelp_extension()});
    benchmark::DoNotOptimize(rt.get());
  }
}
BENCHMARK(BM_CreateRuntimeWithBaseExtension)->Unit(benchmark::kMillisecond);

void BM_SyncOpCalls(benchmark::State& state) {
  Extension ext;
  ext.name = "bench";
  // As<v8::Number>() only casts, so the op relies on being passed a number. The script keeps to
  // that: n starts at 0 and then takes each result.
  ext.ops = {OpDecl::make_sync("op_add_one", [](OpCall& c) -> OpResult {
    return v8::Number::New(c.isolate(), c.arg(0).As<v8::Number>()->Value() + 1);
  })};
  auto rt = make({ext::kelp_extension(), ext});
  // Has to match the loop bound written in the script text. Items are iterations times this value,
  // so 3 iterations count as 300,000 calls.
  constexpr int kCalls = 100000;
  for (auto _ : state) {
    auto r = rt->execute_script("bench.js",
                                "(() => { const add = Kelp.core.ops.op_add_one; let n = 0; "
                                "for (let i = 0; i < 100000; i++) n = add(n); return n; })()");
    if (!r) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_SyncOpCalls)->Unit(benchmark::kMillisecond);

void BM_ScriptRoundTripThousandNodes(benchmark::State& state) {
  // Each node has up to 9 children down to depth 3, so the first root holds 1 + 9 + 81 + 729 = 820
  // nodes. The id check then cuts the second root off after 180, which makes exactly 1,000.
  auto rt = make({ext::kelp_extension()});
  // A tree of 1,000 objects shaped like a rendered element tree.
  const char* code = R"(
    (() => {
      let id = 0;
      const node = (depth) => {
        const n = { id: id++, type: "div", props: { className: "c" + id }, children: [] };
        while (depth < 3 && id < 1000 && n.children.length < 9) n.children.push(node(depth + 1));
        return n;
      };
      const roots = [];
      while (id < 1000) roots.push(node(0));
      return roots;
    })()
  )";
  for (auto _ : state) {
    auto value = rt->execute_script("round_trip.js", code);
    if (!value) std::abort();
    // get() and the JSON conversion take their isolate and context from this scope, so it has to
    // be open before them.
    Runtime::Scope scope(*rt);
    auto json = v8_value_to_json(scope.isolate(), scope.context(), value.value().get(scope.isolate()));
    if (!json) std::abort();
    benchmark::DoNotOptimize(json.value());
  }
}
BENCHMARK(BM_ScriptRoundTripThousandNodes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
#else
#include <cstdio>
int main() {
  std::puts("runtime_bench: Google Benchmark not found; nothing measured");
  return 0;
}
#endif
