// The JavaScript thread: builds a runtime instance (a generation), serves
// requests from its queue one at a time, and rebuilds the instance after
// fatal errors.
#pragma once

#include <optional>

#include "runtime/host/executor_options.h"
#include "runtime/host/js_request.h"

namespace kelp::runtime {

// Fills in the defaults of unset factories.
ExecutorOptions with_defaults(ExecutorOptions options);

// Creates the request queue (capacity 32) and starts the detached JavaScript
// thread on its receiving end.
JsRequestSender spawn_js_executor(std::optional<EnvMap> env, ExecutorOptions options = {});

// The thread's body; returns when every sender is gone and the queue is
// drained.
void js_executor_thread_main(JsRequestReceiver receiver, std::optional<EnvMap> env, ExecutorOptions options);

}  // namespace kelp::runtime
