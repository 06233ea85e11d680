// Rendering one registered component to the answer of the single-render
// route: the RSC payload of its element tree, or the HTML placeholder of a
// client component.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <functional>

#include "rsc/renderer/rsc_renderer.h"
#include "util/json.h"

namespace kelp::rsc {

// The whole render: client check, the preparation batch, the render and
// extract scripts, then the rows. Every script runs under the renderer's
// script limit; one that exceeds it is stopped on the JavaScript thread.
// `runtime_done`, when given, is called once the runtime's part is over and
// only the rows remain to be written (which need nothing but the serializer):
// a caller holding the renderer may let the next request in.
RendererOp<std::string> render_rsc(RscRenderer& renderer, std::string component_id,
                                   std::optional<std::string> props, std::function<void()> runtime_done = {});

// One script under the renderer's limit; expiry is the JsExecution error
// "Script '<name>' execution timed out after <ms>ms" and counts a timeout.
// With `await_result` the settled value of a returned promise answers.
RendererOp<json::Value> execute_script_with_limit(RscRenderer& renderer, std::string name, std::string script,
                                                  bool await_result = false);

// Marked client in the registry, or registered with the serializer.
bool is_client_reference(RscRenderer& renderer, std::string_view component_id);
std::string render_client_reference(RscRenderer& renderer, std::string_view component_id,
                                    const std::optional<std::string>& props);

// The extract answer turned into the payload.
Result<std::string, ServerError> map_rsc_result(RscRenderer& renderer, std::string_view component_id,
                                                json::Value answer);

std::string load_extract_script(RscRenderer& renderer, const std::string& cache_key, std::string_view component_id);

}  // namespace kelp::rsc
