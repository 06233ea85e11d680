// Figures for the full extension list: building the 61 records, and starting
// a runtime instance of the list as the host does for every generation.
#if __has_include(<benchmark/benchmark.h>)
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "runtime/core/runtime.h"
#include "runtime/ext/extension_list/extension_list.h"
#include "runtime/host/host_extensions.h"

namespace {

using namespace kelp::runtime;

void BM_BuildExtensionList(benchmark::State& state) {
  for (auto _ : state) {
    auto list = ext::build_extensions(ext::default_extension_options(), false);
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_BuildExtensionList)->Unit(benchmark::kMicrosecond);

void BM_StartRuntimeWithFullList(benchmark::State& state) {
  for (auto _ : state) {
    RuntimeOptions options;
    options.extensions = generation_extensions([] { return default_host_extensions(); });
    auto rt = Runtime::create(std::move(options));
    if (!rt) std::abort();
    benchmark::DoNotOptimize(rt.value().get());
  }
}
BENCHMARK(BM_StartRuntimeWithFullList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
#else
#include <cstdio>
int main() {
  std::puts("extension_list_bench: Google Benchmark not found; nothing measured");
  return 0;
}
#endif
