// Out of line so that the seam's header stays free of the timer machinery.
#include "runtime/host/js_runtime_interface.h"

#include "util/timeout.h"

namespace kelp::runtime {

boost::asio::awaitable<std::optional<Result<json::Value, ServerError>>> JsRuntimeInterface::execute_script_within(
    std::string name, std::string script, std::chrono::milliseconds limit, ScriptGuard) {
  return async::with_timeout(execute_script(std::move(name), std::move(script)), limit);
}

}  // namespace kelp::runtime
