// Ops of the BroadcastChannel extension, over the hub in its op state
// (a std::shared_ptr<BroadcastChannelHub>).
#pragma once

#include <vector>

#include "runtime/core/op.h"

namespace kelp::runtime::ext {

// op_broadcast_subscribe(name) -> rid, op_broadcast_unsubscribe(rid),
// op_broadcast_send(rid, bytes), op_broadcast_recv(rid) -> bytes | null.
std::vector<OpDecl> broadcast_channel_ops();

}  // namespace kelp::runtime::ext
