/*
 * Forwards rows of a React Server Components stream from page JavaScript to the host through a
 * channel. Each call parses one JSON operation, takes or copies the chunk sender kept in
 * StreamOpState, renders the row text and starts an asynchronous send whose completion resolves
 * the call's promise. An error row or a completion takes the sender out of the state, so it is the
 * last operation the stream accepts.
 */
#include "runtime/ext/streaming/streaming_extension.h"

#include <charconv>

#include <boost/asio/bind_executor.hpp>
#include <fmt/format.h>

#include "runtime/core/runtime.h"
#include "wire/stream_operation.h"
#include "util/log.h"

namespace kelp::runtime::ext {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "kelp::runtime::ops";

OpError bad_resource(std::string message) { return OpError::of_class("BadResource", std::move(message)); }

std::string string_argument(OpCall& call) {
  if (call.argc() < 1 || !call.arg(0)->IsString()) return {};
  return *v8::String::Utf8Value(call.isolate(), call.arg(0));
}

// Accepts a string only if all of it is a decimal number that fits 32 bits, and otherwise gives 0:
// "12" becomes 12, while "1a", "-1" and "4294967296" become 0.
std::uint32_t numeric_row_id(std::string_view row_id) {
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(row_id.data(), row_id.data() + row_id.size(), n);
  return ec == std::errc() && end == row_id.data() + row_id.size() ? n : 0;
}

// The cases follow the order of the alternatives in RscStreamOperation and have to change with it.
// Complete does not get this far, as it has no row to send.
std::string_view dropped_text(const wire::RscStreamOperation& op) {
  switch (op.index()) {
    case 0: return "module reference.";
    case 1: return "React element.";
    case 2: return "symbol reference.";
    default: return "error message.";
  }
}

Result<void, OpError> send_chunk_to_host(OpCall& call, PendingOp pending) {
  const std::string text = string_argument(call);
  // Parsing comes before the sender is touched, so a malformed operation is refused without ending
  // the stream.
  auto parsed = wire::parse_stream_operation(text);
  if (!parsed) {
    std::string message = fmt::format("Invalid JSON for RSC operation: {}. JSON: {}", parsed.error().message, text);
    log::error(kTarget, "{}", message);
    return Err(bad_resource(std::move(message)));
  }
  wire::RscStreamOperation op = std::move(parsed).value();

  auto* entry = call.state().try_borrow<StreamOpState>();
  if (!entry) return Err(bad_resource("StreamOpState not found."));
  const bool takes_sender = std::holds_alternative<wire::ErrorRow>(op) ||
                            std::holds_alternative<wire::Complete>(op);
  std::optional<wire::ChunkSender> sender;
  if (takes_sender) {
    sender = std::move(entry->chunk_sender);
    // Moving from an optional leaves it engaged, so it is reset explicitly. Without this the next
    // call would find a moved-from sender instead of reporting that there is none.
    entry->chunk_sender.reset();
  } else {
    // Ordinary rows work on a copy and leave the stored sender for the rows that follow.
    sender = entry->chunk_sender;
  }
  if (!sender) {
    log::error(kTarget, "No sender available for operation: {}", wire::debug_form(op));
    return Err(bad_resource("No chunk sender available"));
  }

  if (const auto* error = std::get_if<wire::ErrorRow>(&op)) {
    log::error(kTarget, "Streaming error in row {}: {}", error->row_id, error->message);
    if (error->stack) log::error(kTarget, "Stack trace: {}", *error->stack);
  }
  auto row = wire::stream_row_text(op);
  if (!row) {  // Complete: dropping the taken sender is the whole effect.
    pending.resolve_undefined();
    return Ok{};
  }

  wire::RscStreamChunk chunk;
  chunk.data = std::move(*row);
  chunk.row_id = std::visit(
      [](const auto& o) -> std::uint32_t {
        // Alternatives without a row_id member skip this line at compile time and use 0.
        if constexpr (requires { o.row_id; }) return numeric_row_id(o.row_id);
        return 0;
      },
      op);
  chunk.kind = std::holds_alternative<wire::ModuleReference>(op) ? wire::StreamChunkKind::Module
                                                                       : wire::StreamChunkKind::Shell;
  // The send is initiated here, so rows keep the order of the calls; a full
  // channel parks only this call's promise.
  sender->async_send(std::move(chunk),
                     asio::bind_executor(call.runtime().io_context(),
                                         [pending = std::move(pending), what = std::string(dropped_text(op))](
                                             async::error_code ec) mutable {
                                           // A receiver that has gone away is only logged. The
                                           // promise resolves all the same, so page code does not
                                           // see a failure when the host stops reading.
                                           if (ec) log::error(kTarget, "op_send_chunk_to_host: receiver dropped for {}", what);
                                           pending.resolve_undefined();
                                         }));
  return Ok{};
}

OpResult internal_log(OpCall& call) {
  auto message = call.string_arg(0);
  if (!message) return Err(std::move(message).error());
  log::error(kTarget, "[KELP_INTERNAL_LOG] {}", message.value());
  return call.undefined();
}

}  // namespace

// The entry starts without a sender, so op_send_chunk_to_host fails with BadResource until one is
// stored in it.
void init_streaming_op_state(OpState& state) { state.put(StreamOpState{}); }

Extension streaming_extension() {
  Extension ext;
  ext.name = kStreamingExtensionName;
  ext.ops.push_back(OpDecl::make_async("op_send_chunk_to_host", send_chunk_to_host));
  ext.ops.push_back(OpDecl::make_sync("op_internal_log", internal_log));
  ext.op_state_init = init_streaming_op_state;
  return ext;
}

}  // namespace kelp::runtime::ext
