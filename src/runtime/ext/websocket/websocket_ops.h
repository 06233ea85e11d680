// Native ops of the WebSocket client: one resource per connection, its
// socket driven on an I/O thread of the runtime instance.
#pragma once

#include <vector>

#include "runtime/core/op.h"

namespace kelp::runtime::ext {

std::vector<OpDecl> websocket_ops();

}  // namespace kelp::runtime::ext
