// Native ops of the WebSocket client: one resource per connection, its
// socket driven on an I/O thread of the runtime instance.
#pragma once

#include <vector>

#include "runtime/core/extension.h"
#include "runtime/ext/options/web_options.h"

namespace kelp::runtime::ext {

std::vector<OpDecl> websocket_ops();

// "kelp_websocket": the WebSocket modules and ops, with its part of the
// options.
Extension websocket_extension(WebOptions options);

}  // namespace kelp::runtime::ext
