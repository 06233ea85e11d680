// One item of a streamed render's chunk channel, and the channel's ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/channel.h"

namespace kelp::wire {

enum class StreamChunkKind : std::uint8_t {
  Module = 0,
  Shell = 1,
  Update = 2,
  End = 4,
};

struct RscStreamChunk {
  std::string data;  // the row text
  std::uint32_t row_id = 0;
  bool is_final = false;
  StreamChunkKind kind = StreamChunkKind::Shell;
};

// Copies of the sender keep the channel open; the receiver sees the end once
// the last copy is gone and the queue is drained.
using ChunkSender = async::Sender<RscStreamChunk>;
using ChunkReceiver = async::Receiver<RscStreamChunk>;

inline constexpr std::size_t kChunkChannelCapacity = 64;

}  // namespace kelp::wire
