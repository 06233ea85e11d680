// The "kelp:streaming" extension: the op-state entry holding the current
// stream's chunk sender, and the two ops page JavaScript uses with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wire/stream_chunk.h"
#include "runtime/core/extension.h"

namespace kelp::runtime::ext {

struct StreamOpState {
  std::optional<std::string> stream_id;
  std::optional<wire::ChunkSender> chunk_sender;
  std::uint32_t counter = 0;
};

inline constexpr const char* kStreamingExtensionName = "kelp:streaming";

// Puts an empty StreamOpState.
void init_streaming_op_state(OpState& state);

// op_send_chunk_to_host (async) and op_internal_log (sync), with
// init_streaming_op_state; no modules.
Extension streaming_extension();

}  // namespace kelp::runtime::ext
