// Several named scripts sent to the JavaScript thread as one, each member
// running whatever the others did, and the check of what the batch reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/server_error.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::rsc {

struct BatchMember {
  std::string name;
  std::string script;
};

// The text of one script running every member; its value is
// {success, errors: [{script, error}], timestamp}.
std::string run_script_batch(const std::vector<BatchMember>& members);

// "batch_execution_" + the member count.
std::string batch_script_name(std::size_t members);

// The value unchanged, or JsExecution "Batch script execution failed:\n"
// with one "  - <name>: <error>" line per failed member.
Result<json::Value, ServerError> check_batch_result(json::Value value);

// A cheap textual test of whether a file is a React component source.
bool is_react_component_source(std::string_view source);

}  // namespace kelp::rsc
