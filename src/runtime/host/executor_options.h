// What the JavaScript thread is built from. Part of the interface the HTTP
// side sees, so it names the runtime's types without including them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/host/host_console.h"

namespace kelp::runtime {

struct Extension;
class HostModuleLoader;

using EnvMap = std::map<std::string, std::string>;

// The generation number of the JavaScript thread: 0 before the first runtime
// instance is built, then incremented at every build. Readable from any thread.
class GenerationCounter {
 public:
  std::uint64_t current() const { return value_.load(); }
  std::uint64_t advance() { return ++value_; }

 private:
  std::atomic<std::uint64_t> value_{0};
};

struct ExecutorOptions {
  ConsoleSink console = standard_console();
  // The extension list of each generation; "kelp:streaming" is appended.
  std::function<std::vector<Extension>()> extensions;
  // A fresh module loader for each generation.
  std::function<std::shared_ptr<HostModuleLoader>()> new_loader;
  std::shared_ptr<GenerationCounter> generation = std::make_shared<GenerationCounter>();
  // A request whose caller gave up before it started runs at most this long.
  std::chrono::milliseconds abandoned_run_limit{30000};
  std::chrono::milliseconds restart_pause{100};
  std::chrono::milliseconds build_retry_pause{1000};
  // Consecutive build failures after which queued requests get the failure.
  int build_failures_before_answering = 3;
};

}  // namespace kelp::runtime
