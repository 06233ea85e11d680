// Reading what the extract script answered: the element tree to serialize,
// or the error that ends the render.
#pragma once

#include <string_view>

#include "errors/server_error.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::rsc {

// The "rsc" member of an extract answer (null included). The answer may be
// the record itself or its JSON text, which is parsed here, on the caller's
// thread. Failures are the JsExecution errors of an unusable answer: empty,
// not JSON, not an object, an error record, or no "rsc" member.
Result<json::Value, ServerError> extract_rsc_tree(std::string_view component_id, json::Value answer);

}  // namespace kelp::rsc
