/*
 * Connects the server's routes to the Vite proxy. Each handler returns a Response whose `takeover`
 * callback does the real work later, on the raw stream: relay_http() for plain requests,
 * relay_ws() for the WebSocket. Both turn the proxy's outcome into a Handover with the status and
 * whether the connection can be kept.
 */
#include "server/vite_routes.h"

#include <optional>
#include <string>
#include <utility>

#include "server/http/taken_stream.h"
#include "server/vite_proxy/http_proxy.h"
#include "server/vite_proxy/ws_proxy.h"

namespace kelp {

namespace {

namespace asio = boost::asio;
using http::Handover;
using http::HeadDecorator;
using http::Request;
using http::Response;

Handover handover_of(const vite_proxy::ProxyOutcome& outcome) {
  return {static_cast<unsigned>(outcome.status), outcome.keep_alive};
}

// `config` is held by value so that the coroutine owns a share of the object behind the raw
// pointer it passes on.
asio::awaitable<Handover> relay_http(std::shared_ptr<const Config> config, const Request& request,
                                     boost::beast::tcp_stream& stream, const HeadDecorator& decorate) {
  const std::string* param = request.param("path");
  // Without the parameter, as on the bare "/vite-server/", the path is empty.
  const std::string_view path = param != nullptr ? std::string_view(*param) : std::string_view();
  auto outcome = co_await vite_proxy::vite_http_proxy(config.get(), request.message, path, stream, decorate);
  co_return handover_of(outcome);
}

asio::awaitable<Handover> relay_ws(std::shared_ptr<const Config> config,
                                   std::shared_ptr<const http::OriginPolicy> policy, http::Message upgrade,
                                   boost::beast::tcp_stream& stream, const HeadDecorator& decorate) {
  std::optional<std::string> host;
  // Copied into a string because the request is moved away below, while the Origin check still
  // needs the host.
  if (auto it = upgrade.find(boost::beast::http::field::host); it != upgrade.end()) host = std::string(it->value());
  const vite_proxy::OriginAllowed allowed = [policy, host](std::string_view origin) {
    return http::origin_allowed(*policy, origin, host ? std::optional<std::string_view>(*host) : std::nullopt);
  };
  // The socket now belongs to the relay; this connection serves nothing more.
  auto outcome = co_await vite_proxy::vite_ws_upgrade_handler(config.get(), std::move(upgrade), std::move(stream),
                                                              allowed, decorate);
  outcome.keep_alive = false;
  co_return handover_of(outcome);
}

http::Handler socket_route(std::shared_ptr<const Config> config, std::shared_ptr<const http::OriginPolicy> policy) {
  return [config, policy](Request& request) -> asio::awaitable<Response> {
    Response response;
    // The takeover gets its own copy of the message, so it does not depend on `request` outliving
    // this handler.
    http::Message upgrade = request.message;
    response.takeover = [config, policy, upgrade = std::move(upgrade)](http::TakenStream& taken,
                                                                       const HeadDecorator& decorate) {
      // relay_ws() takes the message by value, which keeps it in the coroutine's frame rather than
      // in this callback.
      return relay_ws(config, policy, upgrade, taken.stream, decorate);
    };
    co_return response;
  };
}

}  // namespace

http::Handler vite_root_route(std::shared_ptr<const Config> config, std::shared_ptr<const http::OriginPolicy> policy) {
  return [socket = socket_route(config, policy), relay = vite_http_route(config)](Request& request) {
    // Only the header's presence is tested; whether it is a proper WebSocket upgrade is decided in
    // vite_ws_upgrade_handler().
    const bool upgrade = request.message.find(boost::beast::http::field::upgrade) != request.message.end();
    return upgrade ? socket(request) : relay(request);
  };
}

http::Handler vite_http_route(std::shared_ptr<const Config> config) {
  return [config](Request& request) -> asio::awaitable<Response> {
    Response response;
    // Unlike the socket route, this keeps only a pointer, which avoids copying the body. The
    // Request must therefore stay alive and in place until the takeover has finished.
    const Request* seen = &request;
    response.takeover = [config, seen](http::TakenStream& taken, const HeadDecorator& decorate) {
      return relay_http(config, *seen, taken.stream, decorate);
    };
    co_return response;
  };
}

}  // namespace kelp
