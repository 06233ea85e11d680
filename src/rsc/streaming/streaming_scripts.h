// The JavaScript a streamed render runs: React preparation, the streaming
// globals, the partial render of one component and the wait for pending
// promises. Every outside text enters a script as a JSON string literal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelp::rsc::streaming {

inline constexpr std::string_view kReactInitName = "streaming-react-init";
inline constexpr std::string_view kStreamingInitName = "<streaming_init>";

const std::string& react_init_script();
const std::string& streaming_init_script();

// "<partial_render_" + id + ">"
std::string partial_render_name(std::string_view component_id);
// `props_json` is JSON text; the script reads it with JSON.parse.
std::string partial_render_script(std::string_view component_id, std::string_view hash, std::string_view props_json);

// "<promise_resolution_" + id + ">"
std::string promise_resolution_name(std::string_view promise_id);
// Waits for the first of `promise_ids` (boundary_ids alongside) to settle and
// answers { promise_id, result }; a settled promise leaves
// __suspense_promises, also after its wait was given up. With no promise ids
// it answers { promise_id: null }.
std::string promise_resolution_script(const std::vector<std::string>& promise_ids,
                                      const std::vector<std::string>& boundary_ids);

}  // namespace kelp::rsc::streaming
