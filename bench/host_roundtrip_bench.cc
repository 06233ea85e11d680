// Round trips per second through the server's runtime handle (the one with
// an environment map), as the HTTP side makes them: a trivial script from 1,
// 2, 8 and 16 callers at once, each on its own thread, and a script whose
// result is a 1000-row object table.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/host/runtime_handle.h"

#include "rows_script.h"

namespace asio = boost::asio;
using kelp::runtime::JsRuntimeHandle;

namespace {

using kelp::bench::kRowsScript;

asio::awaitable<void> calls(JsRuntimeHandle handle, std::string script, int n, std::atomic<int>& failures) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await kelp::runtime::execute_script_with_timeout(handle, "bench", script);
    if (!r) ++failures;
  }
}

double measure(JsRuntimeHandle handle, asio::thread_pool& pool, const std::string& script, int callers,
               int per_caller) {
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<void>> done;
  for (int c = 0; c < callers; ++c)
    done.push_back(asio::co_spawn(pool, calls(handle, script, per_caller, failures), asio::use_future));
  for (auto& f : done) f.get();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures) std::printf("  (%d calls failed)\n", failures.load());
  return callers * per_caller / seconds;
}

}  // namespace

int main() {
  kelp::runtime::ExecutorOptions options;
  auto handle = kelp::runtime::create_js_runtime(kelp::runtime::EnvMap{}, options);
  asio::thread_pool pool(16);
  const std::string trivial = "1 + 1";
  measure(handle, pool, trivial, 1, 200);  // start the thread and warm up
  for (int callers : {1, 2, 8, 16}) {
    std::printf("execute_script_with_timeout, %2d caller%s %.0f round trips/s\n", callers, callers == 1 ? ": " : "s:",
                measure(handle, pool, trivial, callers, 8000 / callers));
  }
  measure(handle, pool, kRowsScript, 1, 50);
  std::printf("1000-row object result, 1 caller:       %.0f round trips/s\n", measure(handle, pool, kRowsScript, 1, 500));
  pool.join();
  return 0;
}
