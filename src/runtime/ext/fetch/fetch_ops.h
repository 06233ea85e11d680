// Native ops of fetch over HTTP/1.1 and HTTPS: one resource per request,
// following redirects, with the body read chunk by chunk.
#pragma once

#include <vector>

#include "runtime/core/op.h"

namespace kelp::runtime::ext {

std::vector<OpDecl> fetch_ops();

}  // namespace kelp::runtime::ext
