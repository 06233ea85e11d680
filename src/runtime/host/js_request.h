// The record that crosses from the HTTP side to the JavaScript thread: one
// request with its one-shot reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/stream_chunk.h"
#include "runtime/host/request_ticket.h"
#include "runtime/host/script_guard.h"
#include "runtime/host/script_sequence.h"
#include "errors/server_error.h"
#include "util/json.h"
#include "util/oneshot.h"
#include "util/result.h"

namespace kelp::runtime {

template <class T>
using Reply = async::OneShotSender<Result<T, ServerError>>;

struct ExecuteScript {
  std::string name;
  std::string script;
  Reply<json::Value> reply;
  // Set: a promise the script returns is waited for, whatever the name, for
  // at most this many milliseconds.
  std::optional<std::uint64_t> await_ms = std::nullopt;
  ScriptGuard guard = {};
};
// Scripts served one after another, each as its own ExecuteScript would be.
struct ExecuteScriptSequence {
  std::vector<SequenceStep> steps;
  Reply<SequenceOutcome> reply;
  std::shared_ptr<SequenceProgress> progress;
};
struct ExecuteScriptStreaming {
  std::string name;
  std::string script;
  std::string stream_id;
  Reply<void> reply;
  wire::ChunkSender chunk_sender;
};
struct AddModuleToLoader {
  std::string component_id;
  Reply<void> reply;
};
struct LoadEsModule {
  std::string component_id;
  Reply<std::size_t> reply;
};
struct EvaluateModule {
  std::size_t module_id;
  Reply<json::Value> reply;
};
struct GetModuleNamespace {
  std::size_t module_id;
  Reply<json::Value> reply;
};
struct AddModuleOnly {
  std::string specifier;
  std::string code;
  Reply<void> reply;
};
struct ClearCaches {
  std::string component_id;
  Reply<void> reply;
};

using JsRequestBody = std::variant<ExecuteScript, ExecuteScriptSequence, ExecuteScriptStreaming, AddModuleToLoader,
                                   LoadEsModule, EvaluateModule, GetModuleNamespace, AddModuleOnly, ClearCaches>;

struct JsRequest {
  JsRequestBody body;
  // Shared with the waiting caller, which gives up through it.
  std::shared_ptr<RequestTicket> ticket = std::make_shared<RequestTicket>();
};

inline constexpr std::size_t kRequestQueueCapacity = 32;

using JsRequestSender = async::Sender<JsRequest>;
using JsRequestReceiver = async::Receiver<JsRequest>;

}  // namespace kelp::runtime
