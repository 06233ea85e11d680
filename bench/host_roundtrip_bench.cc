// Round trips per second of a trivial script through the runtime handle, as
// the HTTP side makes them: one caller in sequence, then several at once.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/host/runtime_handle.h"

namespace asio = boost::asio;
using kelp::runtime::JsRuntimeHandle;

namespace {

asio::awaitable<void> calls(JsRuntimeHandle handle, int n, std::atomic<int>& failures) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await kelp::runtime::execute_script_with_timeout(handle, "bench", "1 + 1");
    if (!r) ++failures;
  }
}

double measure(JsRuntimeHandle handle, asio::thread_pool& pool, int callers, int per_caller) {
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<void>> done;
  for (int c = 0; c < callers; ++c)
    done.push_back(asio::co_spawn(pool, calls(handle, per_caller, failures), asio::use_future));
  for (auto& f : done) f.get();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures) std::printf("  (%d calls failed)\n", failures.load());
  return callers * per_caller / seconds;
}

}  // namespace

int main() {
  kelp::runtime::ExecutorOptions options;
  auto handle = kelp::runtime::create_js_runtime(kelp::runtime::EnvMap{}, options);
  asio::thread_pool pool(4);
  measure(handle, pool, 1, 200);  // start the thread and warm up
  std::printf("execute_script_with_timeout, 1 caller:  %.0f round trips/s\n", measure(handle, pool, 1, 5000));
  std::printf("execute_script_with_timeout, 8 callers: %.0f round trips/s\n", measure(handle, pool, 8, 1000));
  pool.join();
  return 0;
}
