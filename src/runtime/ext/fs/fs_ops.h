// Native ops of the file-system layer over POSIX. Every path goes through
// the PermissionsContainer of the op state first.
#pragma once

#include <vector>

#include "runtime/core/op.h"

namespace kelp::runtime::ext {

std::vector<OpDecl> fs_ops();
// Standard input, output and error.
std::vector<OpDecl> io_ops();

}  // namespace kelp::runtime::ext
