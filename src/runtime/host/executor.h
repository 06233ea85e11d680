// The JavaScript thread: builds a runtime instance (a generation), serves
// requests from its queue one at a time, and rebuilds the instance after
// fatal errors.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "runtime/host/executor_options.h"
#include "runtime/host/js_request.h"

namespace kelp::runtime {

// Fills in the defaults of unset factories.
ExecutorOptions with_defaults(ExecutorOptions options);

// How long stopping the JavaScript thread waits for it to end.
inline constexpr std::chrono::milliseconds kJsThreadStopLimit{3000};

// The JavaScript thread. It ends by itself once every sender is gone and the
// queue is drained; stop() ends it now. Destroying it stops it.
class JsExecutorThread {
 public:
  JsExecutorThread(JsRequestReceiver receiver, std::optional<EnvMap> env, ExecutorOptions options);
  ~JsExecutorThread() { stop(); }
  JsExecutorThread(const JsExecutorThread&) = delete;
  JsExecutorThread& operator=(const JsExecutorThread&) = delete;

  // Stops the thread's loop, terminating any running JavaScript, and joins
  // it; requests in flight are not awaited. A thread still busy after
  // `limit` is left to end alone, so shutdown never hangs. True when joined.
  bool stop(std::chrono::milliseconds limit = kJsThreadStopLimit);
  // Waits up to `limit` for the thread to end by itself and joins it.
  bool ended_within(std::chrono::milliseconds limit);

 private:
  ConsoleSink console_;
  std::future<void> ended_;
  std::jthread thread_;
};

struct SpawnedJsExecutor {
  JsRequestSender sender;
  std::unique_ptr<JsExecutorThread> thread;
};

// Creates the request queue (capacity 32) and starts the JavaScript thread
// on its receiving end.
SpawnedJsExecutor spawn_js_executor(std::optional<EnvMap> env, ExecutorOptions options = {});

// The thread's body; returns when every sender is gone and the queue is
// drained, or soon after `stop` is requested.
void js_executor_thread_main(JsRequestReceiver receiver, std::optional<EnvMap> env, ExecutorOptions options,
                             std::stop_token stop = {});

}  // namespace kelp::runtime
