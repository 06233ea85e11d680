// Figures for the transpiler: isolate start, and transforms of a 50-line TSX
// component and a 2,000-line TypeScript file.
#if __has_include(<benchmark/benchmark.h>)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rsc/transform/component_transform.h"
#include "runtime/transpiler/transpile_module.h"
#include "runtime/transpiler/transpiler.h"

namespace {

using namespace kelp;

// Builds 15 lines of imports, types and a generic Row, then six sections of six lines and 11 lines
// for the exported component, 62 in all. Type-only imports, generics, template literals and JSX
// all occur, so the transform has both types to strip and markup to convert.
std::string component_50_lines() {
  std::string s =
      "import { Suspense } from 'react';\n"
      "import type { Item } from './types';\n"
      "import { formatPrice } from '../lib/format';\n"
      "\n"
      "interface Props {\n"
      "  title: string;\n"
      "  items: Item[];\n"
      "  onSelect?: (id: string) => void;\n"
      "}\n"
      "\n"
      "function Row<T extends Item>({ item }: { item: T }) {\n"
      "  const label = `${item.name} (${formatPrice(item.price)})`;\n"
      "  return <li key={item.id} className=\"row\">{label}</li>;\n"
      "}\n"
      "\n";
  // Catalog uses only section0 and section1, but the other four are still part of the text to
  // transform.
  for (int i = 0; i < 6; ++i) {
    const auto n = std::to_string(i);
    s += "const section" + n + " = (items: Item[]) => (\n";
    s += "  <section>\n";
    s += "    {items.length > " + n + " && <h2>Section " + n + "</h2>}\n";
    s += "    <ul>{items.map((item) => <Row item={item} />)}</ul>\n";
    s += "  </section>\n";
    s += ");\n";
  }
  s += "\n"
       "export default async function Catalog({ title, items }: Props) {\n"
       "  const total = items.reduce((sum, item) => sum + item.price, 0);\n"
       "  return (\n"
       "    <>\n"
       "      <h1>{title}</h1>\n"
       "      <Suspense fallback={<p>Loading...</p>}>{section0(items)}{section1(items)}</Suspense>\n"
       "      <footer>{formatPrice(total)}</footer>\n"
       "    </>\n"
       "  );\n"
       "}\n";
  return s;
}

// Each pass adds 14 lines, blank ones included, which makes 1,402 with the two at the top. The
// enums matter: unlike interfaces, they can't just be erased and need code generated for them.
std::string typescript_2000_lines() {
  std::string s = "import type { Config } from './config';\n\n";
  for (int i = 0; i < 100; ++i) {
    const auto n = std::to_string(i);
    s += "export interface Record" + n + " {\n  id: number;\n  name: string;\n  tags: string[];\n}\n\n";
    s += "export enum Kind" + n + " { A, B, C }\n\n";
    s += "export function build" + n + "<T extends Record" + n + ">(value: T, config?: Config): T {\n";
    s += "  const copy = { ...value, tags: [...value.tags] } as T;\n";
    s += "  if (config?.verbose ?? false) console.log(`build " + n + " ${copy.name}`);\n";
    s += "  return copy;\n}\n\n";
  }
  return s;
}

// Runs one awaited step to its end on a context of its own.
template <class T>
boost::asio::awaitable<void> keep(boost::asio::awaitable<T> op, std::optional<T>& out) {
  // `out` belongs to finish(), whose run() doesn't return before this coroutine has ended, so the
  // reference holds. The optional lets T be a type without a default constructor.
  out.emplace(co_await std::move(op));
}

template <class T>
T finish(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, keep(std::move(op), out), boost::asio::detached);
  io.run();
  // A detached coroutine drops its exception, so an empty `out` is the sign that the awaited step
  // threw.
  if (!out) std::abort();
  return std::move(*out);
}

// The benchmarks below call this once before their timed loop, so obtaining the process's
// transpiler isn't counted in the first iteration. Aborts if there is none.
runtime::transpiler::Transpiler& service() {
  auto t = runtime::transpiler::process_transpiler();
  if (!t) std::abort();
  return *t.value();
}

// Each iteration also destroys the transpiler it started, so teardown is part of the time.
void BM_TranspilerStart(benchmark::State& state) {
  for (auto _ : state) {
    auto t = runtime::transpiler::Transpiler::start();
    if (!t) std::abort();
    benchmark::DoNotOptimize(t.value().get());
  }
}
// The count is fixed at 10 instead of being left to the library. UseRealTime bases the figures on
// wall time, not the calling thread's CPU time, so work done on another thread counts too.
BENCHMARK(BM_TranspilerStart)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Start and the first transform, which compiles the transpiler's functions.
void BM_TranspilerStartAndFirstTransform(benchmark::State& state) {
  const auto source = component_50_lines();
  for (auto _ : state) {
    auto t = runtime::transpiler::Transpiler::start();
    // The order matters: finish() is reached only when the start succeeded.
    if (!t || !finish(t.value()->transform_component(source, true))) std::abort();
  }
}
BENCHMARK(BM_TranspilerStartAndFirstTransform)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_TransformComponent50Lines(benchmark::State& state) {
  const auto source = component_50_lines();
  service();
  for (auto _ : state) {
    // finish() sets up a new io_context for each call, and that small cost is part of the time.
    auto r = finish(rsc::transform_component_source(source, "bench/Catalog"));
    if (!r) std::abort();
    benchmark::DoNotOptimize(r.value().data());
  }
  // One item per iteration, so the items per second are transforms per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransformComponent50Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TranspileModule2000LineTypeScript(benchmark::State& state) {
  const auto source = typescript_2000_lines();
  service();
  for (auto _ : state) {
    // Returns its result directly, so no io_context is set up here as it is in the benchmarks that
    // go through finish().
    auto r = runtime::transpile_module("file:///bench/records.ts", source);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r.value().code.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TranspileModule2000LineTypeScript)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransformComponent2000LineTypeScript(benchmark::State& state) {
  // The same text as in the module benchmark above, so the two figures can be compared.
  const auto source = typescript_2000_lines();
  rsc::TransformOptions options;
  options.file_name = "records.ts";
  service();
  for (auto _ : state) {
    auto r = finish(rsc::transform_component_source(source, "bench/records", options));
    if (!r) std::abort();
    benchmark::DoNotOptimize(r.value().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransformComponent2000LineTypeScript)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
#else
// Keeps the target building and exiting with success where the benchmark library's header isn't
// found.
int main() { return 0; }
#endif
