// Figures for the renderer layer's traversal: a 100-row table (rows of four
// cells, about 15 KB as JSON) converted to the RSC element tree inside one
// runtime instance, synchronously, with its JSON text, and through the
// asynchronous entry.
#if __has_include(<benchmark/benchmark.h>)
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/core/runtime.h"
#include "runtime/ext/kelp/kelp_extension.h"
#include "runtime/ext/renderer_layer/renderer_layer.h"

namespace {

using namespace kelp::runtime;

constexpr int kTraversalsPerScript = 100;

constexpr const char* kSetup = R"(
  const h = React.createElement;
  const Row = ({ row }) => h('tr', { className: row % 2 ? 'odd' : 'even' },
      h('td', { className: 'id' }, 'row-' + row),
      h('td', { className: 'name' }, 'Name of item ' + row),
      h('td', { className: 'amount', style: { textAlign: 'right' } }, String(row * 137.5)),
      h('td', { className: 'status' }, row % 3 ? 'active' : 'archived'));
  globalThis.table = h('table', { className: 'data' },
      h('tbody', null, Array.from({ length: 100 }, (_, row) => h(Row, { key: 'r' + row, row }))));
  JSON.stringify(renderToRSC(table)).length;
)";

std::unique_ptr<Runtime> make_runtime() {
  std::vector<Extension> list{kelp_extension()};
  for (auto& e : renderer_layer_extensions()) list.push_back(std::move(e));
  RuntimeOptions options;
  options.extensions = std::move(list);
  auto r = Runtime::create(std::move(options));
  if (!r) std::abort();
  return std::move(r).value();
}

// Runs `body` kTraversalsPerScript times per script run.
void run(benchmark::State& state, const std::string& body) {
  auto rt = make_runtime();
  auto size = rt->execute_script("setup.js", kSetup);
  if (!size) std::abort();
  {
    Runtime::Scope scope(*rt);
    state.counters["json_bytes"] = size.value().get(scope.isolate()).As<v8::Number>()->Value();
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
