/*
 * Drains the channel of resolved boundaries and writes each as a row on the chunk stream. The
 * writer looks up the row recorded for the boundary, derives the reference from it or from the id
 * alone, builds the chunk and sends it; when the update channel has closed, it sends the end
 * chunk. The row map is shared with the code that fills it, so it is read under its mutex.
 */
#include "rsc/streaming/boundary_updates.h"

#include <algorithm>

#include "util/log.h"

namespace kelp::rsc::streaming {

namespace {
constexpr std::string_view kTarget = "kelp::rsc::streaming";
}

// A recorded row wins over the id: row 3 gives "$L3" whatever the id. Without a row, "$L5" stays,
// "5" becomes "$L5", and a name such as "b1" is returned bare.
std::string update_reference(std::string_view boundary_id, std::optional<std::uint32_t> row) {
  if (row) return "$L" + std::to_string(*row);
  if (boundary_id.starts_with("$L")) return std::string(boundary_id);
  if (std::all_of(boundary_id.begin(), boundary_id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "$L" + std::string(boundary_id);
  return std::string(boundary_id);
}

wire::RscStreamChunk update_chunk(const BoundaryUpdate& update, std::string_view reference) {
  json::Object props;
  props["children"] = update.content;
  json::Array row{"$", json::String(reference), nullptr, std::move(props)};
  wire::RscStreamChunk chunk;
  chunk.data = std::to_string(update.row_id) + ":";
  json::append(chunk.data, json::Value(std::move(row)));
  chunk.data += '\n';
  chunk.row_id = update.row_id;
  chunk.kind = wire::StreamChunkKind::Update;
  return chunk;
}

wire::RscStreamChunk end_chunk() {
  return wire::RscStreamChunk{std::string(kStreamComplete), kEndRowId, true, wire::StreamChunkKind::End};
}

boost::asio::awaitable<void> write_boundary_updates(UpdateReceiver updates, wire::ChunkSender chunks,
                                                    std::shared_ptr<BoundaryRows> boundary_rows) {
  while (auto update = co_await updates.receive()) {
    std::optional<std::uint32_t> row;
    {
      // Held for the lookup alone and released before the send, which may suspend.
      auto guard = co_await boundary_rows->mutex.lock();
      if (auto it = boundary_rows->rows.find(update->boundary_id); it != boundary_rows->rows.end()) row = it->second;
    }
    const std::string reference = update_reference(update->boundary_id, row);
    // Named, not a temporary: GCC 12 destroys an aggregate temporary inside a
    // co_await expression twice.
    wire::RscStreamChunk chunk = update_chunk(*update, reference);
    if (!co_await chunks.send(std::move(chunk)))
      log::error(kTarget, "Failed to send boundary update: channel closed");
  }
  wire::RscStreamChunk end = end_chunk();
  co_await chunks.send(std::move(end));
}

}  // namespace kelp::rsc::streaming
