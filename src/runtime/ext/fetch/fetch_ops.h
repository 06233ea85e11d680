// Native ops of fetch over HTTP/1.1 and HTTPS: one resource per request,
// following redirects, with the body read chunk by chunk.
#pragma once

#include <vector>

#include "runtime/core/extension.h"
#include "runtime/ext/options/web_options.h"

namespace kelp::runtime::ext {

std::vector<OpDecl> fetch_ops();

// "kelp_fetch": the fetch modules and ops, with its part of the options.
Extension fetch_extension(WebOptions options);

}  // namespace kelp::runtime::ext
