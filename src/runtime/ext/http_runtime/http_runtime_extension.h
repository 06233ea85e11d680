// `host_http_runtime`: op_http_start, which turns a page's accepted TCP or
// TLS stream into an HTTP server connection.
#pragma once

#include "runtime/core/extension.h"

namespace kelp::runtime::ext {

inline constexpr const char* kHttpRuntimeExtensionName = "kelp_http_runtime";

// Registered under the HTTP-runtime extension's name; the one op
// op_http_start; no modules.
Extension http_runtime_extension();

}  // namespace kelp::runtime::ext
