// Waiting for the pending Suspense promises of a stream and handing their
// content to the update writer.
#pragma once

#include <atomic>
#include <functional>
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

// Waits for one promise and, when it settled to content, takes the next row
// id and sends its update; failures are logged only. The JavaScript thread
// waits for all promises of all streams at once, so updates go out in the
// order their promises settle. The wait ends at once when `wanted` answers
// false (the stream's reader is gone). The promise then leaves `pending`.
boost::asio::awaitable<void> resolve_suspense_promise(PendingPromise promise, runtime::JsRuntimeHandle runtime,
                                                      RowCounter row_counter, UpdateSender updates,
                                                      std::shared_ptr<PendingPromiseTable> pending,
                                                      std::function<bool()> wanted);

}  // namespace kelp::rsc::streaming
