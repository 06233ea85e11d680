// What the JavaScript thread does with one ExecuteScript request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/host/host_console.h"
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

// The registration template for a component module.
std::string registration_script(const std::string& specifier, const std::string& name);

}  // namespace kelp::runtime
