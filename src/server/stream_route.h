// POST /api/rsc/stream: renders one component as a stream of RSC rows sent
// as a chunked body while its Suspense promises settle.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "errors/server_error.h"
#include "wire/stream_chunk.h"
#include "server/http/request.h"
#include "server/render_backend.h"
#include "server/server_state.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp {

// Pause before the one retry of a component that did not look ready.
inline constexpr std::chrono::milliseconds kStreamRetryPause{80};

// Finds, loads and streams the component, retrying once after the pause when
// the streaming renderer's failure looks like a component not ready yet.
// The caller holds the renderer's lock throughout.
boost::asio::awaitable<Result<wire::ChunkReceiver, ServerError>> open_component_stream(
    RenderBackend& renderer, const std::string& component_id, std::optional<std::string> props_json);

// The response body over a stream's chunk channel: one piece per row.
std::shared_ptr<http::BodyStream> chunk_stream_body(wire::ChunkReceiver receiver);

boost::asio::awaitable<http::Response> stream_handler(ServerState state, http::Request& request);

// The 200 answer around a stream, or the empty 500.
http::Response stream_response(Result<wire::ChunkReceiver, ServerError> outcome, std::string_view component_id);

}  // namespace kelp
