// Operating-system failures of ops as op errors.
#pragma once

#include <string>
#include <string_view>

#include "runtime/core/op_error.h"

namespace kelp::runtime::ext {

// The error class JavaScript sees for an errno value ("NotFound",
// "PermissionDenied", ...; "Error" when no class fits).
const char* os_error_class(int err);

// "<reason> (os error N)" with the class of `err`.
OpError os_op_error(int err);

// "<reason> (os error N): <operation> '<path>'" (no path part when empty).
OpError os_error(int err, std::string_view operation, const std::string& path);

}  // namespace kelp::runtime::ext
