/*
 * Renders a component to a stream of numbered rows and returns the receiving end without waiting
 * for its Suspense content. `stream_component` runs three scripts in order (React check, streaming
 * setup, partial render), reads the render result, and queues the first rows: module, then with
 * Suspense a symbol row and the boundary rows, and last the shell. It then starts one detached
 * task per pending promise and a writer that turns their updates into further rows. The row
 * counter, the boundary rows and the promise table are shared with these through shared pointers.
 */
#include "rsc/streaming/streaming_renderer.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "rsc/streaming/streaming_scripts.h"
#include "rsc/transform/component_hash.h"

namespace kelp::rsc::streaming {

namespace {

namespace asio = boost::asio;

wire::RscStreamChunk row_chunk(std::uint32_t row_id, std::string text, wire::StreamChunkKind kind) {
  return wire::RscStreamChunk{std::to_string(row_id) + ":" + std::move(text) + "\n", row_id, false, kind};
}

ServerError failure(std::string message) { return ServerError::internal(std::move(message)); }

// Returns a reference, so the empty array must be static to outlive the call. A missing key and a
// member of another type both read as empty.
const json::Array& array_member(const json::Object& object, std::string_view key) {
  static const json::Array empty;
  const auto* member = object.if_contains(key);
  return member && member->is_array() ? member->get_array() : empty;
}

// Malformed elements aren't refused: without a string id the boundary is "unknown", without a
// fallback it has null. `pending_count` stays 0 for the caller to fill in.
SuspenseBoundary boundary_from(const json::Value& element) {
  SuspenseBoundary boundary;
  boundary.id = "unknown";
  boundary.fallback = nullptr;
  if (const auto* object = element.if_object()) {
    if (const auto* id = object->if_contains("id"); id && id->is_string()) boundary.id = id->get_string();
    if (const auto* fallback = object->if_contains("fallback")) boundary.fallback = *fallback;
    if (const auto* parent = object->if_contains("parentId"); parent && parent->is_string())
      boundary.parent_id = std::string(parent->get_string());
  }
  return boundary;
}

}  // namespace

// The counter and the row map are shared pointers because detached tasks hold them too and may run
// on after the renderer is gone.
StreamingRenderer::StreamingRenderer(runtime::JsRuntimeHandle runtime, std::optional<std::uint64_t> script_limit_ms)
    : runtime_(std::move(runtime)),
      script_limit_ms_(script_limit_ms),
      row_counter_(std::make_shared<std::atomic<std::uint32_t>>(0)),
      boundary_rows_(std::make_shared<BoundaryRows>()) {}

// Reads the counter without advancing it, so `next_row` must be called first, or the row repeats
// the previous id. `symbol_row` and `shell_row` depend on the same order.
wire::RscStreamChunk StreamingRenderer::module_row() const {
  std::string text = "I[";
  json::append_quoted(text, module_path_ ? *module_path_ : std::string("app/UnknownComponent.js"));
  text += R"(,["main"],"default"])";
  return row_chunk(row_counter(), std::move(text), wire::StreamChunkKind::Module);
}

wire::RscStreamChunk StreamingRenderer::symbol_row(std::string_view name) const {
  std::string text = "SSymbol.for(";
  json::append_quoted(text, name);
  text += ")";
  return row_chunk(row_counter(), std::move(text), wire::StreamChunkKind::Shell);
}

wire::RscStreamChunk StreamingRenderer::boundary_row(std::uint32_t row_id, std::string_view boundary_id,
                                               const json::Value& fallback) {
  json::Object props;
  props["fallback"] = fallback;
  props["boundaryId"] = json::String(boundary_id);
  return row_chunk(row_id, json::to_string(json::Array{"$", "react.suspense", nullptr, std::move(props)}),
                   wire::StreamChunkKind::Shell);
}

wire::RscStreamChunk StreamingRenderer::shell_row(const json::Value& rsc_data, std::uint32_t reference) const {
  json::Object props;
  props["children"] = rsc_data;
  return row_chunk(row_counter(),
                   json::to_string(json::Array{"$", json::String("$L" + std::to_string(reference)), nullptr,
                                               std::move(props)}),
                   wire::StreamChunkKind::Shell);
}

asio::awaitable<Result<wire::ChunkReceiver, ServerError>> StreamingRenderer::stream_component(
    std::string component_id, std::optional<std::string> props_json) {
  // Named halves, not structured bindings: GCC 12 coroutines mishandle those.
  auto update_channel = async::make_channel<BoundaryUpdate>(kUnbounded);
  UpdateReceiver update_receiver = std::move(update_channel.second);
  // The context keeps a sender of its own, so the update channel stays open, and the end line
  // unsent, until this context is dropped or replaced and the tasks have finished.
  stream_context_ = std::make_shared<StreamContext>(
      StreamContext{runtime_, std::make_shared<PendingPromiseTable>(), std::move(update_channel.first), row_counter_});
  module_path_ = "app/" + component_id + ".js";

  auto react = co_await runtime::execute_script_with_timeout(runtime_, std::string(kReactInitName),
                                                             react_init_script(), script_guard());
  if (!react) co_return Err(std::move(react).error());
  const auto* react_object = react.value().if_object();
  const auto* available = react_object ? react_object->if_contains("available") : nullptr;
  if (!available || !available->is_bool()) co_return Err(failure("Failed to check React initialization"));
  if (!available->get_bool()) co_return Err(failure("Failed to initialize React in streaming context"));

  auto init = co_await runtime::execute_script_with_timeout(runtime_, std::string(kStreamingInitName),
                                                            streaming_init_script(), script_guard());
  if (!init) co_return Err(failure("Streaming init failed: " + init.error().display()));

  // Script texts are built before the wait, never as temporaries of it.
  const std::string props_text = props_json ? *props_json : std::string("{}");
  std::string render_name = partial_render_name(component_id);
  std::string render_script = partial_render_script(component_id, component_hash(component_id), props_text);
  auto rendered = co_await runtime::execute_script_with_timeout(runtime_, std::move(render_name),
                                                                std::move(render_script), script_guard());
  if (!rendered) co_return Err(failure("Partial render failed: " + rendered.error().display()));

  const std::string text = json::to_string(rendered.value());
  auto read = json::parse(text);
  if (!read) co_return Err(failure("Failed to parse render result: " + read.error().to_string() + " - Raw result: " + text));
  // An empty object replaces a result of another type, which then fails the `success` check below
  // instead of needing its own branch. Static, since `result` only refers to it.
  static const json::Object no_members;
  const json::Object& result = read.value().is_object() ? read.value().get_object() : no_members;
  if (const auto* success = result.if_contains("success"); !success || *success != true) {
    const auto* error = result.if_contains("error");
    co_return Err(failure("Component render failed: " +
                          (error && error->is_string() ? std::string(error->get_string()) : "Unknown error")));
  }

  const json::Array& pending_list = array_member(result, "pending_promises");
  // Pending promises per boundary id. With promises on "a", "a" and "b" and boundaries "a", "b"
  // and "c", the loop below keeps "a" with 2 and "b" with 1; "c" waits for nothing and gets no
  // row.
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const auto& element : pending_list) {
    const auto* object = element.if_object();
    const auto* boundary = object ? object->if_contains("boundaryId") : nullptr;
    if (boundary && boundary->is_string()) ++counts[std::string(boundary->get_string())];
  }
  std::vector<SuspenseBoundary> kept;
  for (const auto& element : array_member(result, "boundaries")) {
    SuspenseBoundary boundary = boundary_from(element);
    auto count = counts.find(boundary.id);
    if (count == counts.end()) continue;
    boundary.pending_count = count->second;
    kept.push_back(std::move(boundary));
  }
  std::vector<PendingPromise> pending;
  // Every element becomes a promise to wait for, including those without a string `boundaryId`,
  // which the counts above leave out.
  for (const auto& element : pending_list) pending.push_back(pending_promise_from(element, component_id));
  const json::Value* rsc_member = result.if_contains("rsc_data");
  const json::Value rsc_data = rsc_member ? *rsc_member : json::Value(nullptr);
  const auto* suspense_member = result.if_contains("has_suspense");
  const bool has_suspense = suspense_member && *suspense_member == true;

  // Sized for every first row: they are all queued before anyone reads.
  const std::size_t first_rows = kept.size() + 3;
  // The 3 stands for the module, symbol and shell rows. With less room, a send could wait for a
  // reader that gets the receiver only when this coroutine returns.
  auto chunk_channel = async::make_channel<wire::RscStreamChunk>(std::max(wire::kChunkChannelCapacity, first_rows));
  wire::ChunkSender chunk_sender = std::move(chunk_channel.first);
  wire::ChunkReceiver chunk_receiver = std::move(chunk_channel.second);
  // Chunks go through a named variable: GCC 12 destroys an aggregate
  // temporary inside a co_await expression twice.
  wire::RscStreamChunk chunk;

  next_row();
  chunk = module_row();
  if (!co_await chunk_sender.send(std::move(chunk))) co_return Err(failure("Failed to send module chunk: channel closed"));
  if (has_suspense) {
    next_row();
    chunk = symbol_row("react.suspense");
    if (!co_await chunk_sender.send(std::move(chunk)))
      co_return Err(failure("Failed to send symbol chunk: channel closed"));
    for (const auto& boundary : kept) {
      const std::uint32_t row = next_row();
      {
        // Recorded before the writer starts, so an update for this boundary finds its row. The
        // lock ends with the block, ahead of the send.
        auto guard = co_await boundary_rows_->mutex.lock();
        boundary_rows_->rows[boundary.id] = row;
      }
      chunk = boundary_row(row, boundary.id, boundary.fallback);
      if (!co_await chunk_sender.send(std::move(chunk)))
        co_return Err(failure("Failed to send boundary chunk: channel closed"));
    }
  }
  const std::uint32_t shell = next_row();
  // Counts back from the shell to the module row. With the module on row 1 and two boundaries, the
  // symbol takes 2, the boundaries 3 and 4, the shell 5; the offset is 4 and the reference 1.
  // Without Suspense the shell is row 2, the offset 1 and the reference again 1.
  const std::uint32_t offset = has_suspense ? static_cast<std::uint32_t>(kept.size()) + 2 : 1;
  const std::uint32_t reference = shell >= offset ? shell - offset : 0;
  chunk = shell_row(rsc_data, reference);
  if (!co_await chunk_sender.send(std::move(chunk)))
    co_return Err(failure("Failed to send shell chunk: channel closed"));

  auto executor = co_await asio::this_coro::executor;
  const auto& context = *stream_context_;
  {
    auto guard = co_await context.pending_promises->mutex.lock();
    // Filled before the tasks start, since each erases its own id at the end. Copied, because the
    // loop below moves the promises away.
    for (const auto& promise : pending) context.pending_promises->entries[promise.id] = promise;
  }
  // Each wait ends at once when the stream's reader goes, without the
  // probe keeping the chunk channel open.
  const auto reader_gone = chunk_sender.closed_probe();
  for (auto& promise : pending)
    asio::co_spawn(executor,
                   resolve_suspense_promise(std::move(promise), context.runtime, context.row_counter,
                                            context.update_sender, context.pending_promises,
                                            [reader_gone] { return !reader_gone(); }),
                   asio::detached);
  // Started after the first rows are queued, so update rows follow the shell. The writer has its
  // own copy of the sender, which keeps the chunk channel open after this coroutine ends.
  asio::co_spawn(executor, write_boundary_updates(std::move(update_receiver), chunk_sender, boundary_rows_),
                 asio::detached);
  co_return std::move(chunk_receiver);
}

}  // namespace kelp::rsc::streaming
