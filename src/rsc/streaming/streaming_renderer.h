// One streamed render: runs the streaming scripts for a component, queues the
// first rows (module, Suspense symbol, boundaries, shell) and starts the
// tasks that write the boundary updates and the end of the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "errors/server_error.h"
#include "rsc/streaming/boundary_updates.h"
#include "rsc/streaming/promise_resolution.h"
#include "wire/stream_chunk.h"
#include "runtime/host/runtime_handle.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::rsc::streaming {

// What the promise tasks of the stream last started share with it.
struct StreamContext {
  runtime::JsRuntimeHandle runtime;
  std::shared_ptr<PendingPromiseTable> pending_promises;
  UpdateSender update_sender;
  RowCounter row_counter;
};

class StreamingRenderer {
 public:
  // `script_limit_ms` bounds the run of each of its scripts (not their
  // promise waits, which keep the limits their names give them).
  explicit StreamingRenderer(runtime::JsRuntimeHandle runtime,
                             std::optional<std::uint64_t> script_limit_ms = std::nullopt);

  // Answers the receiving end of the stream's chunk channel once every first
  // row is queued and the background tasks run. `component_id` is the id the
  // component is registered under; `props_json` is JSON text ("{}" if none).
  boost::asio::awaitable<Result<wire::ChunkReceiver, ServerError>> stream_component(
      std::string component_id, std::optional<std::string> props_json);

  // Row builders; none changes a counter.
  wire::RscStreamChunk module_row() const;
  wire::RscStreamChunk symbol_row(std::string_view name) const;
  static wire::RscStreamChunk boundary_row(std::uint32_t row_id, std::string_view boundary_id,
                                           const json::Value& fallback);
  wire::RscStreamChunk shell_row(const json::Value& rsc_data, std::uint32_t reference) const;

  std::uint32_t row_counter() const { return row_counter_->load(); }
  const std::shared_ptr<BoundaryRows>& boundary_rows() const { return boundary_rows_; }
  const std::shared_ptr<StreamContext>& stream_context() const { return stream_context_; }

 private:
  std::uint32_t next_row() { return row_counter_->fetch_add(1) + 1; }
  runtime::ScriptGuard script_guard() const { return runtime::ScriptGuard{script_limit_ms_, nullptr}; }

  std::optional<std::string> module_path_;
  runtime::JsRuntimeHandle runtime_;
  std::optional<std::uint64_t> script_limit_ms_;
  // Numbers the first rows and, continuing after them, the update rows.
  RowCounter row_counter_;
  std::shared_ptr<BoundaryRows> boundary_rows_;
  std::shared_ptr<StreamContext> stream_context_;
};

}  // namespace kelp::rsc::streaming
