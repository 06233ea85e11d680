// Figures for the renderer layer's traversal: a 100-row table (rows of four
// cells, about 15 KB as JSON) converted to the RSC element tree inside one
// runtime instance, synchronously, with its JSON text, and through the
// asynchronous entry.
#if __has_include(<benchmark/benchmark.h>)
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/core/runtime.h"
#include "runtime/ext/kelp/kelp_extension.h"
#include "runtime/ext/renderer_layer/renderer_layer_extensions.h"

namespace {

using namespace kelp::runtime;

constexpr int kTraversalsPerScript = 100;

// Answers the JSON sizes of the element tree and of its RSC tree.
constexpr const char* kSetup = R"(
  const h = React.createElement;
  const row = (n) => h('tr', { key: 'r' + n, className: n % 2 ? 'odd' : 'even' },
      h('td', null, 'item-' + n), h('td', null, 'Name ' + n), h('td', { align: 'right' }, String(n * 137.5)),
      h('td', null, n % 3 ? 'active' : 'archived'));
  globalThis.table = h('table', { className: 'data' }, h('tbody', null, Array.from({ length: 100 }, (_, n) => row(n))));
  [JSON.stringify(table).length, JSON.stringify(renderToRSC(table)).length];
)";

std::unique_ptr<Runtime> make_runtime() {
  std::vector<Extension> list{ext::kelp_extension()};
  for (auto& e : ext::renderer_layer_extensions()) list.push_back(std::move(e));
  RuntimeOptions options;
  options.extensions = std::move(list);
  auto r = Runtime::create(std::move(options));
  if (!r) std::abort();
  return std::move(r).value();
}

// Runs `body` kTraversalsPerScript times per script run.
void run(benchmark::State& state, const std::string& body) {
  auto rt = make_runtime();
  auto sizes = rt->execute_script("setup.js", kSetup);
  if (!sizes) std::abort();
  {
    Runtime::Scope scope(*rt);
    auto pair = sizes.value().get(scope.isolate()).As<v8::Array>();
    auto size_at = [&](uint32_t i) {
      return pair->Get(scope.context(), i).ToLocalChecked().As<v8::Number>()->Value();
    };
    state.counters["element_json_bytes"] = size_at(0);
    state.counters["rsc_json_bytes"] = size_at(1);
  }
  const std::string code =
      "(async () => { for (let i = 0; i < " + std::to_string(kTraversalsPerScript) + "; i++) { " + body + " } })()";
  for (auto _ : state) {
    if (!rt->execute_script("bench.js", code)) std::abort();
    if (!run_blocking(*rt, rt->run_event_loop())) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kTraversalsPerScript);
}

void BM_RenderToRscTable(benchmark::State& state) { run(state, "renderToRSC(table);"); }
BENCHMARK(BM_RenderToRscTable)->Unit(benchmark::kMillisecond);

void BM_RenderToRscTableWithJson(benchmark::State& state) { run(state, "JSON.stringify(renderToRSC(table));"); }
BENCHMARK(BM_RenderToRscTableWithJson)->Unit(benchmark::kMillisecond);

void BM_RenderToRscAsyncTable(benchmark::State& state) { run(state, "await renderToRSCAsync(table);"); }
BENCHMARK(BM_RenderToRscAsyncTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
#else
#include <cstdio>
int main() {
  std::puts("rsc_traversal_bench: Google Benchmark not found; nothing measured");
  return 0;
}
#endif
