// Checks the props of a client component before they travel to the browser:
// texts that look like function source, symbols or object dumps become null.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wire/rsc_tree.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::wire {

enum class ValidationErrorType { NonSerializable, CircularReference, FunctionFound, UnsupportedType };

struct PropValidationError {
  std::string field_path;  // "items[1]", "user.name"
  ValidationErrorType error_type;
  std::string message;
};

// Arrays and objects on the path being validated, by identity.
using VisitedSet = std::vector<const void*>;

// A copy of `props` with every failing value replaced by null; problems are
// logged at ERROR under "kelp::rsc::serializer".
PropsMap validate_rsc_props(const PropsMap& props);

// Validates one value at `path`. A failure is appended to `errors` and returned.
Result<json::Value, PropValidationError> validate_prop_value(std::string_view path, const json::Value& value,
                                                             VisitedSet& visited,
                                                             std::vector<PropValidationError>& errors);

// The list as the error log shows it:
// [PropValidationError { field_path: "a", error_type: FunctionFound, message: "..." }]
std::string debug_form(const std::vector<PropValidationError>& errors);

std::string_view to_string(ValidationErrorType type);

}  // namespace kelp::wire
