// Waiting for the pending Suspense promises of a stream and handing their
// content to the update writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rsc/streaming/boundary_updates.h"
#include "runtime/host/runtime_handle.h"
#include "util/async_mutex.h"
#include "util/json.h"

namespace kelp::rsc::streaming {

struct PendingPromise {
  std::string id;
  std::string boundary_id;
  std::string component_path;
};

// Reads one element of a render result's "pending_promises".
PendingPromise pending_promise_from(const json::Value& element, std::string_view component_id);

// The promises of one stream still being resolved.
struct PendingPromiseTable {
  async::AsyncMutex mutex;
  std::unordered_map<std::string, PendingPromise> entries;
};

// One counter numbers every row of a stream; promise tasks take update row
// ids from it after the initial rows.
using RowCounter = std::shared_ptr<std::atomic<std::uint32_t>>;

// Debug form of a JSON value for logs: Object {"a": Array [Number(1), Null]}.
std::string json_debug_form(const json::Value& value);

// Writes an update row for each promise as it settles, in settlement order:
// each step waits on the JavaScript thread for the first of the remaining
// promises. A successful one takes the next row id and sends its update;
// failures are logged only. Each promise leaves `pending` once handled. A
// step that fails or times out gives up on the first remaining promise.
boost::asio::awaitable<void> resolve_suspense_promises(std::vector<PendingPromise> promises,
                                                       runtime::JsRuntimeHandle runtime, RowCounter row_counter,
                                                       UpdateSender updates,
                                                       std::shared_ptr<PendingPromiseTable> pending);

}  // namespace kelp::rsc::streaming
