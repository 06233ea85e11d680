/*
 * Builds the route table, layers and timeout that connections are served with, and answers single
 * component renders. build_http_app hands the stateful handlers copies of one ServerState whose
 * pointers are shared, so they all work on the same renderer, configuration and request counter.
 * The common API routes come first; the mode then decides the rest, static files in production or
 * the Vite proxy and a directory service in development. A render holds the renderer's mutex until
 * the renderer reports that it is no longer needed.
 */
#include "server/routes.h"

#include "server/http/component_id.h"
#include "server/http/render_props.h"
#include "server/http/request_body.h"
#include "server/http/response_headers.h"
#include "server/registration_routes.h"
#include "server/static_files.h"
#include "server/status_routes.h"
#include "server/stream_route.h"
#include "server/vite_routes.h"
#include "util/json.h"
#include "util/log.h"

namespace kelp {

namespace {

namespace asio = boost::asio;
using http::MethodFilter;
using http::Request;
using http::Response;
using status = boost::beast::http::status;

constexpr std::string_view kTarget = "kelp::server";

// Everything after the first '?', still percent-encoded: "/rsc/render/A?props=1" gives "props=1".
// A target without '?' and one that ends in '?' both give an empty view. The view points into the
// request and must not outlive it.
std::string_view query_of(const Request& request) {
  std::string_view target(request.message.target().data(), request.message.target().size());
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

asio::awaitable<Response> render_handler(ServerState state, Request& request) {
  // Counted before the id is checked, so refused and failed renders are included.
  state.request_count->fetch_add(1);
  const std::string id = *request.param("component_id");
  if (auto problem = http::component_id_problem(id)) {
    co_return http::body_response(status::bad_request, "text/plain; charset=utf-8", "Invalid component id: " + *problem);
  }
  log::debug(kTarget, "RSC rendering component: {}", id);
  auto props = http::normalise_render_props(http::props_query_parameter(query_of(request)));

  // The id check and the props work are done before this point, so a refused request never queues
  // for the renderer.
  auto guard = co_await state.renderer->mutex.async_lock();
  // The renderer is let go as soon as only the rows remain to be written.
  auto payload = co_await state.renderer->renderer->render(id, std::move(props), [&guard] { guard.unlock(); });
  // Covers a render that returns without having called the callback, for instance on an early
  // failure. After a normal render the callback has already unlocked, so the guard must accept a
  // second unlock.
  guard.unlock();
  if (!payload) {
    // The cause goes to the log only; the client gets a 500 with an empty body.
    log::error(kTarget, "Failed to render RSC component {}: {}", id, payload.error().display());
    co_return http::empty_response(status::internal_server_error);
  }
  Response response = http::body_response(status::ok, "text/x-component", std::move(payload.value()));
  response.set(boost::beast::http::field::cache_control, "no-cache");
  co_return response;
}

// Answers of routes whose backend is not built yet: their failure path.

http::Handler sync(Response (*make)()) {
  // The coroutine reads `make` from the closure rather than from its own frame, so the handler
  // object must still exist when the returned awaitable starts to run.
  return [make](Request&) -> asio::awaitable<Response> { co_return make(); };
}

}  // namespace

std::shared_ptr<const HttpApp> build_http_app(const Config& config, ServerState state,
                                              bool allow_remote_registration) {
  auto app = std::make_shared<HttpApp>();
  app->origin_policy = http::make_origin_policy(config, allow_remote_registration);
  app->timeout = std::chrono::seconds(config.server.timeout_seconds);
  // A separate shared copy, so the handlers that capture it do not depend on the lifetime of the
  // HttpApp.
  auto policy = std::make_shared<const http::OriginPolicy>(app->origin_policy);
  http::Router& router = app->router;

  auto preflight = [policy](Request& request) -> asio::awaitable<Response> {
    co_return http::cors_preflight_response(request, *policy);
  };
  const Response failed = http::empty_response(status::internal_server_error);

  router.add("/api/test", MethodFilter::Get, sync(test_handler));
  router.add(
      "/api/rsc/stream", MethodFilter::Post,
      [](const http::Request& head) { return http::json_content_type_refusal(head.message); },
      [state](Request& request) { return stream_handler(state, request); });
  router.add("/api/rsc/stream", MethodFilter::Options, preflight);
  add_registration_routes(router, state, policy);
  router.add("/api/rsc/components", MethodFilter::Get,
             [state](Request&) { return list_components_handler(state); });
  router.add("/api/rsc/health", MethodFilter::Get, sync(health_handler));
  router.add("/api/rsc/status", MethodFilter::Get, [state](Request&) { return rsc_status_handler(state); });
  router.add("/_rsc_status", MethodFilter::Get, sync(rsc_ready_handler));
  router.add("/rsc/render/{component_id}", MethodFilter::Get,
             [state](Request& request) { return render_handler(state, request); });
  router.add("/api/{*path}", MethodFilter::Options, preflight);

  if (config.mode == ServerMode::Production) {
    // Called before the static routes are added, whereas the development branch makes its call
    // after the Vite routes. Keep a new route on the intended side of these calls.
    router.cover_existing(http::HeaderLayer::Security);
    add_production_static_routes(router, config.static_files.prod_public_dir);
  } else {
    log::info(kTarget, "Adding development routes");
    router.add("/vite-server/", MethodFilter::Get, vite_root_route(state.config, policy));
    router.add("/vite-server/{*path}", MethodFilter::Any, vite_http_route(state.config));
    router.cover_existing(http::HeaderLayer::Cors);
    // A relative directory is taken from the working directory; an absolute one replaces the "."
    // altogether, as path joining does.
    router.set_fallback(static_directory_service(std::filesystem::path(".") / config.static_files.dev_public_dir));
  }
  return app;
}

}  // namespace kelp
