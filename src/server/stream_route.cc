/*
 * Turns a render request into an answer whose body is pulled from the renderer's chunk channel.
 * stream_handler parses the request, takes the renderer's lock and has open_component_stream find,
 * load and open the component; stream_response then wraps the receiver in a ChunkStreamBody. The
 * lock covers only the opening: the body is returned after the lock is released, and its chunks
 * are received through next().
 */
#include "server/stream_route.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/request_body.h"
#include "util/log.h"

namespace kelp {

namespace {

namespace asio = boost::asio;
using status = boost::beast::http::status;

constexpr std::string_view kTarget = "kelp::server";

class ChunkStreamBody final : public http::BodyStream {
 public:
  explicit ChunkStreamBody(wire::ChunkReceiver receiver) : receiver_(std::move(receiver)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    // The end is remembered, so a further call answers at once and does not wait on a finished
    // channel.
    if (done_) co_return std::nullopt;
    auto chunk = co_await receiver_.receive();
    if (!chunk) {
      done_ = true;
      co_return std::nullopt;
    }
    co_return std::move(chunk->data);
  }

 private:
  wire::ChunkReceiver receiver_;
  bool done_ = false;
};

// `streaming_failed` tells the caller which step failed: it stays false when the lookup or the
// load fails and turns true only when open_stream does. It is cleared first because both attempts
// share one flag.
asio::awaitable<Result<wire::ChunkReceiver, ServerError>> attempt(RenderBackend& target, const std::string& id,
                                                                 const std::optional<std::string>& props_json,
                                                                 bool& streaming_failed) {
  streaming_failed = false;
  auto found = co_await target.find_component(id);
  if (!found) co_return Err(std::move(found).error());
  auto loaded = co_await target.load_component(found.value());
  if (!loaded) co_return Err(std::move(loaded).error());
  auto stream = co_await target.open_stream(found.value(), props_json);
  streaming_failed = !stream;
  co_return stream;
}

// Decides by the error's display text, case-sensitively, so rewording those messages where they
// are produced changes what gets retried.
bool worth_retrying(const ServerError& error) {
  const std::string text = error.display();
  for (std::string_view needle : {"not a function", "not found", "Component render failed"})
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace

asio::awaitable<Result<wire::ChunkReceiver, ServerError>> open_component_stream(
    RenderBackend& target, const std::string& component_id, std::optional<std::string> props_json) {
  if (!target.initialized()) co_return Err(ServerError::internal("RSC renderer not initialized"));
  bool streaming_failed = false;
  auto first = co_await attempt(target, component_id, props_json, streaming_failed);
  // A failed lookup is returned at once even if its text says "not found", because
  // `streaming_failed` is still false then.
  if (first || !streaming_failed || !worth_retrying(first.error())) co_return first;
  // The timer suspends this coroutine, not the thread running it.
  asio::steady_timer pause(co_await asio::this_coro::executor, kStreamRetryPause);
  co_await pause.async_wait(asio::use_awaitable);
  // Starts over from the lookup, and this outcome is final. The first attempt only borrowed
  // `props_json`, so it is still intact here.
  co_return co_await attempt(target, component_id, props_json, streaming_failed);
}

asio::awaitable<http::Response> stream_handler(ServerState state, http::Request& request) {
  auto body = http::read_render_request(request.message.body());
  if (!body) co_return std::move(body).error();
  const std::string id = body.value().component_id;
  log::debug(kTarget, "Streaming component: {}", id);
  std::optional<std::string> props_json;
  // A request without props passes nullopt on, which stays distinct from any JSON text.
  if (body.value().props) props_json = json::to_string(*body.value().props);

  // Released on every path, a cancelled request included.
  auto guard = co_await state.renderer->mutex.lock();
  auto outcome = co_await open_component_stream(*state.renderer->renderer, id, std::move(props_json));
  guard.unlock();
  co_return stream_response(std::move(outcome), id);
}

std::shared_ptr<http::BodyStream> chunk_stream_body(wire::ChunkReceiver receiver) {
  return std::make_shared<ChunkStreamBody>(std::move(receiver));
}

http::Response stream_response(Result<wire::ChunkReceiver, ServerError> outcome, std::string_view component_id) {
  if (!outcome) {
    log::error(kTarget, "Failed to create true streaming for component {}: {}", component_id,
               outcome.error().display());
    // The cause goes to the log only; the client sees just the status.
    return http::empty_response(status::internal_server_error);
  }
  log::debug(kTarget, "Successfully created true streaming for component: {}", component_id);
  http::Response response{status::ok, 11};
  response.set(boost::beast::http::field::content_type, "text/x-component");
  response.set(boost::beast::http::field::cache_control, "no-cache");
  response.stream = chunk_stream_body(std::move(outcome).value());
  return response;
}

}  // namespace kelp
