/*
 * Serves the registration posts in two stages: a head check shared by all routes, then a handler
 * that parses the body, acts on it and echoes the id or path as JSON. The two direct registrations
 * hold the renderer's mutex around the backend call and answer after it returns. The HMR route
 * takes no lock itself; it starts a detached task and answers without waiting for the outcome.
 */
#include "server/registration_routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/http/request_body.h"
#include "server/http/span_executor.h"
#include "util/json.h"
#include "util/log.h"

namespace kelp {

namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using status = boost::beast::http::status;

constexpr std::string_view kTarget = "kelp::server";

Response forbidden(const std::string& reason) {
  json::Object body;
  body["error"] = reason;
  body["status"] = 403;
  return http::body_response(status::forbidden, "application/json", json::to_string(body));
}

// Refuses what a web page or a remote peer could send, then a body that is
// not JSON; both before the body is read.
http::HeadCheck registration_head_check(std::shared_ptr<const http::OriginPolicy> policy) {
  // The check owns a share of the policy, so the policy lives as long as any route that holds a
  // copy of the check.
  return [policy](const Request& head) -> std::optional<Response> {
    // The origin rule comes first, so a refused sender gets 403 whatever its content type.
    if (auto refusal = http::registration_refusal(*policy, head)) {
      log::warn(kTarget, "Refused code registration: {}", *refusal);
      return forbidden(*refusal);
    }
    return http::json_content_type_refusal(head.message);
  };
}

// `key` names the echoed field: success("file_path", "a.tsx") gives
// {"success":true,"file_path":"a.tsx"}, in the order the members are added.
Response success(std::string_view key, const std::string& value) {
  json::Object body;
  body["success"] = true;
  body[key] = value;
  return http::body_response(status::ok, "application/json", json::to_string(body));
}

// `state` is held by value in the coroutine, but `request` is a reference and must stay alive
// until the coroutine ends.
asio::awaitable<Response> register_handler(ServerState state, Request& request) {
  auto body = http::read_register_request(request.message.body());
  // A body that cannot be used already comes with its finished response, which is returned
  // unchanged.
  if (!body) co_return std::move(body).error();
  const http::RegisterRequest& r = body.value();
  log::debug(kTarget, "Registering component: {}", r.component_id);

  // Waiting for the lock suspends this coroutine and does not block the thread. The lock stays
  // held across the registration, as the backend requires, and is released before the answer is
  // built.
  auto guard = co_await state.renderer->mutex.async_lock();
  auto registered = co_await state.renderer->renderer->register_component(r.component_id, r.component_code);
  guard.unlock();
  if (!registered) {
    log::error(kTarget, "Failed to register component {}: {}", r.component_id, registered.error().display());
    // The reason goes only to the log; the client gets a bare 500.
    co_return http::empty_response(status::internal_server_error);
  }
  log::info(kTarget, "Successfully registered component: {}", r.component_id);
  co_return success("component_id", r.component_id);
}

asio::awaitable<Response> register_client_handler(ServerState state, Request& request) {
  auto body = http::read_register_client_request(request.message.body());
  if (!body) co_return std::move(body).error();
  const http::RegisterClientRequest& r = body.value();
  log::info(kTarget, "Registering client component: {} from path: {} with export: {}", r.component_id, r.file_path,
            r.export_name);

  auto guard = co_await state.renderer->mutex.async_lock();
  // The result is only logged: the answer reports success whether or not the serializer knows the
  // id.
  const bool known = state.renderer->renderer->register_client_component(r.component_id, r.file_path, r.export_name);
  log::info(kTarget, "Client component {} registration status: {}", r.component_id, known);
  guard.unlock();
  log::info(kTarget, "Successfully registered client component: {}", r.component_id);
  co_return success("component_id", r.component_id);
}

// The scheduler under the request's executor: a detached task must not run
// inside the request's log span.
asio::any_io_executor plain_executor(const asio::any_io_executor& executor) {
  // target() gives null when the executor is of another type; it then has no span to strip and is
  // used as it is.
  if (const auto* spanned = executor.target<http::SpanExecutor>()) return spanned->inner();
  return executor;
}

asio::awaitable<Response> hmr_register_handler(ServerState state, HmrTiming timing, Request& request) {
  auto body = http::read_hmr_register_request(request.message.body());
  if (!body) co_return std::move(body).error();
  const std::string& path = body.value().file_path;
  log::info(kTarget, "HMR component re-registration requested for file: {}", path);
  auto executor = plain_executor(co_await asio::this_coro::executor);
  // Nothing awaits the task, so its failure cannot reach this response; success below means only
  // that the work was started.
  asio::co_spawn(executor, hmr_reregister_task(path, state, timing), asio::detached);
  log::info(kTarget, "HMR component re-registration triggered for: {}", path);
  co_return success("file_path", path);
}

}  // namespace

void add_registration_routes(http::Router& router, const ServerState& state,
                             std::shared_ptr<const http::OriginPolicy> policy, HmrTiming hmr_timing) {
  using http::MethodFilter;
  // The three routes get copies of one check, all sharing the same policy.
  const auto check = registration_head_check(std::move(policy));
  // The lambda is not a coroutine itself: it passes a copy of its captured state to the handler,
  // so the running handler does not depend on the lambda's captures.
  router.add("/api/rsc/register", MethodFilter::Post, check,
             [state](Request& request) { return register_handler(state, request); });
  router.add("/api/rsc/register-client", MethodFilter::Post, check,
             [state](Request& request) { return register_client_handler(state, request); });
  router.add("/api/rsc/hmr-register", MethodFilter::Post, check,
             [state, hmr_timing](Request& request) { return hmr_register_handler(state, hmr_timing, request); });
}

}  // namespace kelp
