// Operating-system failures of the host's own ops as op errors.
#pragma once

#include "runtime/core/op_error.h"

namespace kelp::runtime::ext {

// The error class JavaScript sees for an errno value ("NotFound",
// "PermissionDenied", ...; "Error" when no class fits).
const char* os_error_class(int err);

// "<reason> (os error N)" with the class of `err`.
OpError os_op_error(int err);

}  // namespace kelp::runtime::ext
