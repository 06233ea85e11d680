// An ExecuteScriptStreaming request: the script runs as a module that writes
// RSC rows into the caller's chunk channel through "kelp:streaming".
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/host/js_request.h"

namespace kelp::runtime {

class Runtime;
class HostModuleLoader;

// Stores the request's chunk sender in the op state (replacing the previous
// stream's), then stores, loads, evaluates the module and drives the loop.
// The sender stays there after the answer.
boost::asio::awaitable<Result<void, ServerError>> run_streaming_request(Runtime& runtime, HostModuleLoader& loader,
                                                                       ExecuteScriptStreaming& request);

}  // namespace kelp::runtime
