// Native ops of the file-system layer over POSIX. Every path goes through
// the PermissionsContainer of the op state first.
#pragma once

#include <memory>
#include <vector>

#include "runtime/core/extension.h"
#include "runtime/ext/options/extension_options.h"

namespace kelp::runtime::ext {

std::vector<OpDecl> fs_ops();

// "kelp_fs": fs.js, the ops, and `fs` in the op state.
Extension fs_extension(std::shared_ptr<FileSystem> fs);

}  // namespace kelp::runtime::ext
