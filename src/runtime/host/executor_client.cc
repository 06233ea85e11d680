#include "runtime/host/executor_client.h"

#include <chrono>
#include <cstdint>

#include "runtime/host/function_call_script.h"

namespace kelp::runtime {
namespace {

namespace asio = boost::asio;

// Gives up on the request unless dismissed: runs when the pending operation
// is cancelled or destroyed while its request is queued or being served.
class AbandonGuard {
 public:
  explicit AbandonGuard(std::shared_ptr<RequestTicket> ticket) : ticket_(std::move(ticket)) {}
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  ~AbandonGuard() {
    if (ticket_) ticket_->abandon();
  }
  void dismiss() { ticket_.reset(); }

 private:
  std::shared_ptr<RequestTicket> ticket_;
};

// `make` builds the request body around the reply's sending end.
template <class T, class Make>
JsOp<T> round_trip(JsRequestSender sender, Make make, std::string suffix) {
  auto [reply, answer] = async::make_oneshot<Result<T, ServerError>>();
  JsRequest request{make(std::move(reply))};
  AbandonGuard guard(request.ticket);
  if (!co_await sender.send(std::move(request))) {
    guard.dismiss();
    co_return Err(ServerError::js_runtime("JS executor channel closed" + suffix));
  }
  auto result = co_await answer.receive();
  guard.dismiss();
  if (!result) co_return Err(ServerError::js_runtime("JS executor failed to respond" + suffix));
  co_return std::move(*result);
}

}  // namespace

std::string new_stream_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return "stream_" + std::to_string(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

JsOp<json::Value> JsExecutorClient::execute_script(std::string name, std::string script) {
  return round_trip<json::Value>(
      sender_,
      [name = std::move(name), script = std::move(script)](Reply<json::Value> reply) mutable {
        return ExecuteScript{std::move(name), std::move(script), std::move(reply)};
      },
      "");
}

JsOp<json::Value> JsExecutorClient::execute_script_awaited(std::string name, std::string script,
                                                          std::uint64_t await_ms) {
  return round_trip<json::Value>(
      sender_,
      [name = std::move(name), script = std::move(script), await_ms](Reply<json::Value> reply) mutable {
        return ExecuteScript{std::move(name), std::move(script), std::move(reply), await_ms};
      },
      "");
}

JsOp<json::Value> JsExecutorClient::execute_function(std::string function_name, json::Array args) {
  return round_trip<json::Value>(
      sender_,
      [name = function_call_script_name(function_name),
       script = function_call_script(function_name, args)](Reply<json::Value> reply) mutable {
        return ExecuteScript{std::move(name), std::move(script), std::move(reply)};
      },
      "");
}

JsOp<void> JsExecutorClient::execute_script_streaming(std::string name, std::string script,
                                                      rsc::ChunkSender chunk_sender) {
  return round_trip<void>(
      sender_,
      [name = std::move(name), script = std::move(script), id = new_stream_id(),
       chunks = std::move(chunk_sender)](Reply<void> reply) mutable {
        return ExecuteScriptStreaming{std::move(name), std::move(script), std::move(id), std::move(reply),
                                      std::move(chunks)};
      },
      "");
}

JsOp<void> JsExecutorClient::add_module_to_loader(std::string component_id) {
  return round_trip<void>(
      sender_,
      [id = std::move(component_id)](Reply<void> reply) mutable { return AddModuleToLoader{std::move(id), std::move(reply)}; },
      "");
}

JsOp<std::size_t> JsExecutorClient::load_es_module(std::string component_id) {
  return round_trip<std::size_t>(
      sender_,
      [id = std::move(component_id)](Reply<std::size_t> reply) mutable {
        return LoadEsModule{std::move(id), std::move(reply)};
      },
      "");
}

JsOp<json::Value> JsExecutorClient::evaluate_module(std::size_t module_id) {
  return round_trip<json::Value>(
      sender_, [module_id](Reply<json::Value> reply) { return EvaluateModule{module_id, std::move(reply)}; }, "");
}

JsOp<json::Value> JsExecutorClient::get_module_namespace(std::size_t module_id) {
  return round_trip<json::Value>(
      sender_, [module_id](Reply<json::Value> reply) { return GetModuleNamespace{module_id, std::move(reply)}; }, "");
}

JsOp<void> JsExecutorClient::add_module_only(std::string specifier, std::string code) {
  return round_trip<void>(
      sender_,
      [specifier = std::move(specifier), code = std::move(code)](Reply<void> reply) mutable {
        return AddModuleOnly{std::move(specifier), std::move(code), std::move(reply)};
      },
      " (add_module_only)");
}

JsOp<void> JsExecutorClient::clear_caches(std::string component_id) {
  return round_trip<void>(
      sender_,
      [id = std::move(component_id)](Reply<void> reply) mutable { return ClearCaches{std::move(id), std::move(reply)}; },
      " (clear_caches)");
}

}  // namespace kelp::runtime
