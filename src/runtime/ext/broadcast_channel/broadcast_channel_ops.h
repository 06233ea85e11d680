// Ops of the BroadcastChannel extension, over the hub in its op state
// (a std::shared_ptr<BroadcastChannelHub>).
#pragma once

#include <memory>
#include <vector>

#include "runtime/core/extension.h"
#include "runtime/ext/broadcast_channel/broadcast_channel_hub.h"

namespace kelp::runtime::ext {

// op_broadcast_subscribe(name) -> rid, op_broadcast_unsubscribe(rid),
// op_broadcast_send(rid, bytes), op_broadcast_recv(rid) -> bytes | null.
std::vector<OpDecl> broadcast_channel_ops();

// "kelp_broadcast_channel": broadcast_channel.js, the ops, and `channel` in
// the op state.
Extension broadcast_channel_extension(std::shared_ptr<BroadcastChannelHub> channel);

}  // namespace kelp::runtime::ext
