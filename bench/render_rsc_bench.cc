// Single renders per second through the renderer, as the render route makes
// them: a registered 100-row table component (rows of four cells with text
// and numbers) rendered again and again in one runtime, with the latency of
// each render; then the same from several callers at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rsc/renderer/render_rsc.h"
#include "rsc/renderer/rsc_renderer.h"
#include "runtime/host/runtime_handle.h"
#include "util/async_mutex.h"
#include "table_component.h"

namespace asio = boost::asio;

namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  auto store = [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(op));
  };
  asio::co_spawn(io, store(std::move(op), out), asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

double percentile(std::vector<double> sorted, double p) {
  const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int renders = argc > 1 ? std::atoi(argv[1]) : 3000;
  auto handle = kelp::runtime::create_js_runtime(kelp::runtime::EnvMap{}, {});
  auto renderer = kelp::rsc::new_rsc_renderer(handle, {});
  asio::io_context io;
  if (auto r = run(io, kelp::rsc::register_component(*renderer, "DataTable", kelp::bench::kTable)); !r) {
    std::printf("registration failed: %s\n", r.error().display().c_str());
    return 1;
  }
  renderer->initialized = true;
  const std::optional<std::string> props = R"({"title":"Inventory"})";

  std::size_t bytes = 0;
  for (int i = 0; i < 200; ++i) {  // warm up
    auto r = run(io, kelp::rsc::render_rsc(*renderer, "DataTable", props));
    if (!r) {
      std::printf("render failed: %s\n", r.error().display().c_str());
      return 1;
    }
    bytes = r.value().size();
  }

  // Same props every time, then different props on every render (as real
  // requests have them).
  for (bool vary : {false, true}) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(renders));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < renders; ++i) {
      const std::optional<std::string> p = vary ? R"({"title":"Inventory )" + std::to_string(i) + "\"}" : *props;
      const auto t0 = std::chrono::steady_clock::now();
      auto r = run(io, kelp::rsc::render_rsc(*renderer, "DataTable", p));
      if (!r) return 1;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(ms.begin(), ms.end());
    std::printf("render_rsc, 100-row table (%zu-byte payload), %d renders in one runtime, %s props:\n", bytes,
                renders, vary ? "different" : "the same");
    std::printf("  %.0f renders/s, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", renders / seconds,
                percentile(ms, 0.50), percentile(ms, 0.99), ms.back());
  }

  // Several callers at once from a pool of threads, each taking the
  // renderer's lock for its render and letting it go once only the rows
  // remain to be written, as the render route does.
  {
    kelp::async::AsyncMutex lock;
    constexpr int kCallers = 4;
    asio::thread_pool pool(kCallers);
    std::mutex mutex;
    std::vector<double> ms;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    auto caller = [&]() -> asio::awaitable<void> {
      for (int i = next++; i < renders; i = next++) {
        const auto t0 = std::chrono::steady_clock::now();
        auto guard = co_await lock.async_lock(asio::use_awaitable);
        auto r = co_await kelp::rsc::render_rsc(*renderer, "DataTable",
                                                R"({"title":"Inventory )" + std::to_string(i) + "\"}",
                                                [&guard] { guard.unlock(); });
        guard.unlock();
        if (!r) {
          failed = true;
          std::printf("render failed: %s\n", r.error().display().c_str());
        }
        const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::lock_guard lock(mutex);
        ms.push_back(took);
      }
    };
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < kCallers; ++c) asio::co_spawn(pool, caller(), asio::detached);
    pool.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) return 1;
    std::sort(ms.begin(), ms.end());
    std::printf("render_rsc, 100-row table, %d renders from %d callers at once, different props:\n", renders, kCallers);
    std::printf("  %.0f renders/s, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", renders / seconds,
                percentile(ms, 0.50), percentile(ms, 0.99), ms.back());
  }
  // Two parts of a render timed inside the runtime: the component with the
  // traversal (its synchronous form), and the engine's own JSON.stringify of
  // the tree the last render left.
  constexpr const char* kParts = R"JS((() => {
    const m = globalThis.__rsc_modules && globalThis.__rsc_modules.DataTable;
    const Table = m && (m.default || Object.values(m)[0]);
    const tree = globalThis.__lastRenderResult.rsc;
    const n = 300;
    const time = (f) => { const t0 = performance.now(); for (let i = 0; i < n; i++) f(); return (performance.now() - t0) / n; };
    for (let i = 0; i < 50; i++) JSON.stringify(renderToRSC(Table({ title: "Inventory" })));
    return [time(() => renderToRSC(Table({ title: "Inventory" }))), time(() => JSON.stringify(tree)),
            JSON.stringify(tree).length];
  })())JS";
  if (auto parts = run(io, kelp::runtime::execute_script_with_timeout(handle, "parts.js", kParts));
      parts && parts->is_array() && parts->get_array().size() == 3) {
    const auto& a = parts->get_array();
    std::printf("inside the runtime, per render: component + traversal %.3f ms, JSON.stringify of the tree "
                "(%.0f characters) %.3f ms\n",
                a[0].to_number<double>(), a[2].to_number<double>(), a[1].to_number<double>());
  }
  handle.runtime->shutdown();
  return 0;
}
