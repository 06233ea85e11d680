// Turning resolved Suspense boundaries into update rows, and the end of a
// stream.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "wire/stream_chunk.h"
#include "util/async_mutex.h"
#include "util/channel.h"
#include "util/json.h"

namespace kelp::rsc::streaming {

struct SuspenseBoundary {
  std::string id;
  json::Value fallback;
  std::optional<std::string> parent_id;
  std::uint64_t pending_count = 0;
};

struct BoundaryUpdate {
  std::string boundary_id;
  json::Value content;
  std::uint32_t row_id = 0;
};

// Unbounded: promise tasks never wait for the writer.
using UpdateSender = async::Sender<BoundaryUpdate>;
using UpdateReceiver = async::Receiver<BoundaryUpdate>;
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Row id of each boundary row written, by boundary id.
struct BoundaryRows {
  async::AsyncMutex mutex;
  std::unordered_map<std::string, std::uint32_t> rows;
};

inline constexpr std::uint32_t kEndRowId = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::string_view kStreamComplete = "STREAM_COMPLETE\n";

// The reference an update row points at; `row` is the boundary's row, if any.
std::string update_reference(std::string_view boundary_id, std::optional<std::uint32_t> row);

// R:["$",REF,null,{"children":C}] and a line feed.
wire::RscStreamChunk update_chunk(const BoundaryUpdate& update, std::string_view reference);
wire::RscStreamChunk end_chunk();

// Writes one update row per update received, then the end line once every
// update sender is gone.
boost::asio::awaitable<void> write_boundary_updates(UpdateReceiver updates, wire::ChunkSender chunks,
                                                    std::shared_ptr<BoundaryRows> boundary_rows);

}  // namespace kelp::rsc::streaming
