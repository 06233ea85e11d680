// The six module requests of the JavaScript thread. Each answers a result;
// the executor loop sends it as the reply.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/host/host_console.h"
#include "errors/server_error.h"
#include "runtime/module_loader/specifiers.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::runtime {

class Runtime;
class HostModuleLoader;

Result<void, ServerError> add_module_to_loader(HostModuleLoader& loader, const std::string& component_id);

Result<std::size_t, ServerError> load_es_module(Runtime& runtime, HostModuleLoader& loader,
                                                const std::string& component_id, const HostConsole& console);

struct EvaluateOutcome {
  Result<json::Value, ServerError> result;
  bool restart = false;  // a critical failure: replace the runtime after this request
};

boost::asio::awaitable<EvaluateOutcome> evaluate_module(Runtime& runtime, HostModuleLoader& loader, std::size_t id,
                                                        const HostConsole& console);

boost::asio::awaitable<Result<json::Value, ServerError>> get_module_namespace(Runtime& runtime, HostModuleLoader& loader,
                                                                             std::size_t id);

void add_module_only(HostModuleLoader& loader, const std::string& specifier, const std::string& code);

// The component's module texts and flags, and its compiled modules.
void clear_caches(Runtime& runtime, HostModuleLoader& loader, const std::string& component_id);

// The namespace of a module as JSON.
Result<json::Value, ServerError> namespace_json(Runtime& runtime, std::size_t id);

}  // namespace kelp::runtime
