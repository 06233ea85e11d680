// The render and extract scripts of a single render. Ids, the hash and the
// props text enter them only as JSON string literals; props are read back
// with JSON.parse, so nothing from a request becomes code.
//
// The render script stores its record in `__lastRenderResult`, stamped with
// the nonce that the render's environment script set in
// `__kelp_render_nonce`; the extract script takes only a record carrying the
// current nonce, so a render never reads what an earlier one left.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelp::rsc {

// Statements the environment script runs first: a fresh nonce for the render
// about to run, and the render function, installed once per runtime instance.
std::string_view render_preparation_statements();

// A call of the render function; its promise settles once the component and
// every nested async component and Suspense boundary have rendered. It
// resolves to the record's small `debug` part, never to the tree.
std::string build_component_render_script(std::string_view component_id, std::string_view component_hash,
                                          std::string_view props_json);

// Answers the extract record as one JSON text (a string), so the tree
// crosses as a single string and is parsed on the caller's side.
std::string build_extract_script(std::string_view component_id);

// The props text of a render: the given text unless it is absent or only
// white space (Unicode's), else "{}".
std::string_view render_props_text(const std::optional<std::string>& props);

}  // namespace kelp::rsc
