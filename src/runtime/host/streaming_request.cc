/*
 * Turns a streaming script into a module and runs it to completion: the chunk sender goes into the
 * op state, the wrapped code into the loader, and then the module is loaded, evaluated and
 * followed by a bounded run of the event loop. The first step that fails ends the request with an
 * error naming the script, so success means that the loop run ended without error too.
 */
#include "runtime/host/streaming_request.h"

#include <fmt/format.h>

#include "runtime/core/runtime.h"
#include "runtime/module_loader/server_module.h"
#include "runtime/module_loader/specifiers.h"
#include "runtime/module_loader/module_loader.h"
#include "runtime/host/promise_resolution.h"
#include "runtime/ext/streaming/streaming_extension.h"
#include "util/whatwg_url.h"

namespace kelp::runtime {

boost::asio::awaitable<Result<void, ServerError>> run_streaming_request(Runtime& runtime, HostModuleLoader& loader,
                                                                       ExecuteScriptStreaming& request) {
  const std::string& name = request.name;
  // Put in place before evaluation, since the module's top-level code may already write chunks.
  runtime.op_state().put(ext::StreamOpState{request.stream_id, std::move(request.chunk_sender), 0});

  const std::string specifier = internal_module_specifier(name, kStreamingPrefix);
  add_module_code(loader, specifier, wrap_server_module(request.script, name));
  // Only checks that the specifier parses; loading below takes the string itself.
  if (auto url = url::parse(specifier); !url)
    co_return Err(ServerError::js_execution(
        fmt::format("Failed to create module specifier for streaming '{}': {}", name, url.error())));
  auto id = runtime.load_side_module(specifier);
  if (!id)
    co_return Err(
        ServerError::js_execution(fmt::format("Failed to load streaming module '{}': {}", name, id.error().display())));
  auto evaluated = co_await runtime.evaluate_module(id.value());
  if (!evaluated)
    co_return Err(ServerError::js_execution(
        fmt::format("Failed to evaluate streaming module '{}': {}", name, evaluated.error().display())));
  auto run = co_await run_until_settled(runtime, kEventLoopRunLimit);
  if (!run)
    co_return Err(ServerError::js_execution(
        fmt::format("Event loop error after streaming module '{}': {}", name, run.error().display())));
  co_return Ok{};
}

}  // namespace kelp::runtime
