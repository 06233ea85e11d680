// The JavaScript thread: builds a runtime instance (a generation), serves
// requests from its queue one at a time, and rebuilds the instance after
// fatal errors.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/core/extension.h"
#include "runtime/host_console.h"
#include "runtime/js_request.h"

namespace kelp::runtime {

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

// Fills in the defaults of unset factories.
ExecutorOptions with_defaults(ExecutorOptions options);

// Creates the request queue (capacity 32) and starts the detached JavaScript
// thread on its receiving end.
JsRequestSender spawn_js_executor(std::optional<EnvMap> env, ExecutorOptions options = {});

// The thread's body; returns when every sender is gone and the queue is
// drained.
void js_executor_thread_main(JsRequestReceiver receiver, std::optional<EnvMap> env, ExecutorOptions options);

}  // namespace kelp::runtime
