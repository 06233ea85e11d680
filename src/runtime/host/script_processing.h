// What the JavaScript thread does with one ExecuteScript request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "runtime/core/js_value.h"
#include "runtime/host/host_console.h"
#include "runtime/host/promise_resolution.h"
#include "errors/server_error.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::runtime {

class Runtime;
class HostModuleLoader;

// Runs `code` as a plain script or loads it as a module (component scripts,
// the "use module" marker, or code that only compiles as a module), waits
// for a returned promise when the name asks for it, or for at most
// `await_ms` whatever the name when that is set, and answers JSON.
boost::asio::awaitable<Result<json::Value, ServerError>> process_script_request(
    Runtime& runtime, HostModuleLoader& loader, std::string name, std::string code, const HostConsole& console,
    std::optional<std::uint64_t> await_ms = std::nullopt);

// A promise that a script returned, left to be waited for outside its
// request: at most `limit_ms`, answered by promise_wait_answer.
struct OpenPromise {
  std::string name;
  JsValue value;
  PromiseWait wait;
  std::uint64_t limit_ms = 0;
};
using ScriptOutcome = std::variant<Result<json::Value, ServerError>, OpenPromise>;

// process_script_request, except that with `may_defer` a promise to wait
// for is handed back open instead of waited for here.
boost::asio::awaitable<ScriptOutcome> start_script_request(Runtime& runtime, HostModuleLoader& loader,
                                                           std::string name, std::string code,
                                                           const HostConsole& console,
                                                           std::optional<std::uint64_t> await_ms, bool may_defer);

// The registration template for a component module.
std::string registration_script(const std::string& specifier, const std::string& name);

}  // namespace kelp::runtime
