/*
 * Accepts the browser's WebSocket, opens a second one to Vite and relays messages both ways.
 * vite_ws_upgrade_handler() settles the HTTP side and then runs vite_ws_proxy_task() on a strand;
 * that task greets the browser, connects upstream and spawns two forward() loops and two
 * write_leg() writers over one shared Relay. Loops and control-frame callbacks push into the
 * partner's WsOutbox, so relayed writes do not overlap. When a loop ends, loop_ended() either
 * stops both writers or starts the grace period for the other side.
 */
#include "server/vite_proxy/ws_proxy.h"

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "server/vite_proxy/error_document.h"
#include "server/vite_proxy/vite_connection.h"
#include "server/vite_proxy/ws_outbox.h"
#include "util/json.h"
#include "util/log.h"

namespace kelp::vite_proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// Limit for one whole message read from either socket, 67,108,864 bytes; a larger one fails the
// read and ends that loop.
constexpr std::size_t kMessageMax = 64 * 1024 * 1024;

// One side of the relay: its socket and its write queue.
struct Leg {
  // The outbox keeps a reference to ws, so ws must be declared first and a Leg must stay where it
  // was built. Relay therefore constructs both legs in place.
  Leg(WsStream stream, const asio::any_io_executor& executor)
      : ws(std::move(stream)), outbox(ws, executor) {}
  WsStream ws;
  WsOutbox outbox;
  bool reading = true;  // its read loop still runs
};

// Each coroutine spawned for the connection holds a shared_ptr to this, which keeps the Leg
// references passed along with it valid until the last one finishes.
struct Relay {
  Relay(WsStream browser_ws, WsStream vite_ws, const asio::any_io_executor& executor,
        WsProxyOptions opts)
      : browser(std::move(browser_ws), executor), vite(std::move(vite_ws), executor),
        first_done(executor, asio::steady_timer::time_point::max()), options(opts) {}
  Leg browser;
  Leg vite;
  asio::steady_timer first_done;  // cancelled when a loop ends
  bool client_loop_ended_first = false;
  WsProxyOptions options;
};

// An empty result means there is nothing to queue. forward() queues a Close itself, so returning
// one here too would send it twice.
std::optional<WsMessage> control_message(websocket::frame_type kind, std::string_view payload) {
  switch (kind) {
    case websocket::frame_type::ping:
      return WsMessage{WsMessage::Kind::Ping, std::string(payload)};
    case websocket::frame_type::pong:
      return WsMessage{WsMessage::Kind::Pong, std::string(payload)};
    case websocket::frame_type::close:
      return std::nullopt;  // relayed once the read reports the close
  }
  return std::nullopt;
}

// Closes the leg whose loop is still running when its partner ended without
// a Close: first with a Close, then, if that is not answered, the socket.
asio::awaitable<void> close_after_grace(std::shared_ptr<Relay> relay, Leg& leg) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // With the default grace of 2000 ms, the Close is queued after about 2 s and the socket is
  // closed after about 4 s. `reading` is tested again after each wait because the loop may have
  // ended in the meantime.
  for (int attempt = 0; attempt < 2 && leg.reading; ++attempt) {
    timer.expires_after(relay->options.grace);
    error_code ignored;
    co_await timer.async_wait(into(ignored));
    if (!leg.reading) break;
    if (attempt == 0) {
      log::debug(kLogTarget, "Closing the WebSocket whose partner went away");
      // Goes through the outbox so that it cannot overlap a write in progress. If that outbox has
      // already failed, the push is dropped and the second attempt closes the socket.
      leg.outbox.push({WsMessage::Kind::Close, {}});
    } else {
      // Closing the socket makes the pending read fail, so the remaining forward() loop ends and
      // reaches loop_ended().
      beast::get_lowest_layer(leg.ws).close();
    }
  }
}

void loop_ended(const std::shared_ptr<Relay>& relay, Leg& source, Leg& partner) {
  source.reading = false;
  relay->first_done.cancel();
  // The writers are stopped only once both loops have ended, because stop() discards whatever is
  // still queued.
  if (!partner.reading) {
    relay->browser.outbox.stop();
    relay->vite.outbox.stop();
  } else {
    // Started however the source ended, including after a relayed Close. If the partner's loop
    // finishes within the grace period, the coroutine returns without closing anything.
    asio::co_spawn(relay->first_done.get_executor(), close_after_grace(relay, partner), asio::detached);
  }
}

// Reads `from` and relays each message to `to`, one at a time.
asio::awaitable<void> forward(std::shared_ptr<Relay> relay, Leg& from, Leg& to, bool from_browser) {
  const std::string_view read_error = from_browser ? "Client WebSocket error: " : "Vite WebSocket error: ";
  const std::string_view send_error =
      from_browser ? "Failed to forward message to Vite server: " : "Failed to forward message to client: ";
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    // async_read() appends to the buffer, so without this each message would be relayed with the
    // earlier ones in front of it.
    buffer.clear();
    co_await from.ws.async_read(buffer, into(ec));
    std::optional<WsMessage> message;
    // Beast reports a finished close handshake as this error. ec stays set, so the loop still
    // delivers the Close to the partner and then leaves at the last check.
    if (ec == websocket::error::closed) {
      message = WsMessage{WsMessage::Kind::Close, {}};
    } else if (ec) {
      log::debug(kLogTarget, "{}{}", read_error, ec.message());
      break;
    } else {
      message = WsMessage{from.ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                          beast::buffers_to_string(buffer.data())};
    }
    to.outbox.push(std::move(*message));
    // Waiting here gives back-pressure: the next message is read only after this one has been
    // written, so a slow receiver does not make the queue grow with data messages.
    if (auto sent = co_await to.outbox.flushed()) {
      log::debug(kLogTarget, "{}{}", send_error, sent.message());
      break;
    }
    if (ec) break;  // the stream ended with its Close
  }
  if (from_browser) {
    log::debug(kLogTarget, "Client to Vite message forwarding ended");
  } else {
    log::debug(kLogTarget, "Vite to client message forwarding ended");
  }
  // The partner still reading means that this loop is the first of the two to end; the flag only
  // selects the closing log line.
  if (from_browser && to.reading) relay->client_loop_ended_first = true;
  loop_ended(relay, from, to);
}

// The writer keeps the relay, and with it the socket, alive while it runs.
asio::awaitable<void> write_leg(std::shared_ptr<Relay> relay, Leg& leg) {
  co_await leg.outbox.run();
  relay.reset();
}

void relay_control_frames(Leg& from, Leg& to) {
  // Captures the partner by reference, not through a shared_ptr to the Relay: the callback is
  // stored in a socket the Relay owns, so owning it back would form a cycle that is never freed.
  from.ws.control_callback([&to](websocket::frame_type kind, beast::string_view payload) {
    if (auto message = control_message(kind, payload)) to.outbox.push(std::move(*message));
  });
}

// `ws` is empty when any step of connecting failed, and `error` then holds the text for the log
// and the browser.
struct UpstreamResult {
  std::optional<WsStream> ws;
  std::string error;
};

asio::awaitable<UpstreamResult> connect_upstream(const Config& config) {
  auto executor = co_await asio::this_coro::executor;
  WsStream ws(executor);
  error_code ec = co_await connect_to_vite(config.vite, beast::get_lowest_layer(ws));
  if (ec) co_return UpstreamResult{std::nullopt, ec.message()};
  // Must be set before the handshake, since the decorator runs while the upgrade request is being
  // built.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(beast_http::field::sec_websocket_protocol, kHmrProtocol);
  }));
  websocket::response_type answer;
  co_await ws.async_handshake(answer, vite_address(config), "/vite-server/", into(ec));
  if (ec) co_return UpstreamResult{std::nullopt, ec.message()};
  // A completed handshake is not enough: a server that accepts the upgrade without selecting the
  // subprotocol is treated as a failed connection.
  if (answer[beast_http::field::sec_websocket_protocol] != kHmrProtocol) {
    co_return UpstreamResult{std::nullopt, "the server did not select the \"vite-hmr\" subprotocol"};
  }
  ws.read_message_max(kMessageMax);
  co_return UpstreamResult{std::move(ws), {}};
}

// `notice` is taken by value so that its text stays alive while the write is suspended. Errors are
// ignored because the connection is ending anyway; without a notice only the Close is sent.
asio::awaitable<void> send_failure_and_close(WsStream& browser, std::optional<std::string> notice) {
  error_code ignored;
  if (notice) {
    browser.text(true);
    co_await browser.async_write(asio::buffer(*notice), into(ignored));
  }
  co_await browser.async_close(websocket::close_reason{}, into(ignored));
}

asio::awaitable<void> vite_ws_proxy_task(const Config* config, WsStream browser, WsProxyOptions options) {
  log::info(kLogTarget, "New WebSocket connection for Vite HMR proxy");
  error_code ec;
  // Sent before Vite is contacted, so a browser that is already gone causes no upstream
  // connection. The greeting's 15 bytes fit within the 125 a control frame may carry.
  co_await browser.async_ping(websocket::ping_data(kGreeting.data(), kGreeting.size()), into(ec));
  if (ec) {
    log::error(kLogTarget, "Failed to send initial ping to client: {}", ec.message());
    co_return;
  }
  if (config == nullptr) {
    log::error(kLogTarget, "Failed to get global configuration for WebSocket proxy");
    co_await send_failure_and_close(browser, std::nullopt);
    co_return;
  }
  auto upstream = co_await connect_upstream(*config);
  if (!upstream.ws) {
    log::error(kLogTarget, "Failed to connect to Vite WebSocket server: {}", upstream.error);
    json::Object notice;
    notice["type"] = "error";
    notice["message"] = "Failed to connect to Vite dev server: " + upstream.error;
    co_await send_failure_and_close(browser, json::to_string(notice));
    co_return;
  }
  log::info(kLogTarget, "Successfully connected to Vite WebSocket server");

  // The strand this task was spawned on; passing it to everything below is what keeps access to
  // the Relay serialized without locks.
  auto executor = co_await asio::this_coro::executor;
  auto relay = std::make_shared<Relay>(std::move(browser), std::move(*upstream.ws), executor, options);
  // Installed after the move because the callbacks refer to the legs at their final place in the
  // Relay, and before the loops start reading, so no early control frame is missed.
  relay_control_frames(relay->browser, relay->vite);
  relay_control_frames(relay->vite, relay->browser);
  asio::co_spawn(executor, write_leg(relay, relay->browser), asio::detached);
  asio::co_spawn(executor, write_leg(relay, relay->vite), asio::detached);
  asio::co_spawn(executor, forward(relay, relay->browser, relay->vite, true), asio::detached);
  asio::co_spawn(executor, forward(relay, relay->vite, relay->browser, false), asio::detached);

  // The `reading` flags decide and the timer only wakes the task. It goes on as soon as one loop
  // has ended; the other coroutines keep the Relay alive for themselves.
  while (relay->browser.reading && relay->vite.reading) {
    error_code ignored;
    co_await relay->first_done.async_wait(into(ignored));
  }
  if (relay->client_loop_ended_first) {
    log::debug(kLogTarget, "Client to Vite forwarding completed");
  } else {
    log::debug(kLogTarget, "Vite to client forwarding completed");
  }
  log::info(kLogTarget, "WebSocket proxy connection closed");
}

}  // namespace

// Compares whole entries, with case: "foo, vite-hmr" matches, "vite-hmr2" does not.
bool offers_hmr_protocol(std::string_view protocols) {
  while (!protocols.empty()) {
    const auto comma = protocols.find(',');
    auto entry = protocols.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == kHmrProtocol) return true;
    if (comma == std::string_view::npos) break;
    protocols.remove_prefix(comma + 1);
  }
  return false;
}

asio::awaitable<ProxyOutcome> vite_ws_upgrade_handler(const Config* config,
                                                      beast_http::request<beast_http::string_body> request,
                                                      beast::tcp_stream client, const OriginAllowed& origin_allowed,
                                                      const HeaderDecorator& decorate, WsProxyOptions options) {
  // Browsers always send Origin on a WebSocket; a foreign page must not
  // reach the dev server's HMR channel.
  const auto origin = request[beast_http::field::origin];
  // A request without an Origin skips this check. When there is one, an unset predicate refuses
  // just like one that returns false.
  if (!origin.empty() && !(origin_allowed && origin_allowed(origin))) {
    co_return co_await write_answer(client, json_error_response(beast_http::status::forbidden, "Origin not allowed"),
                                    false, decorate);
  }
  // vite_root_route() sends requests here on the mere presence of an Upgrade header, so one with
  // "Upgrade: h2c" is answered with this 400.
  if (!websocket::is_upgrade(request)) {
    auto refusal = beast_http::response<beast_http::string_body>{beast_http::status::bad_request, 11};
    refusal.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    refusal.body() = "Expected a WebSocket upgrade";
    refusal.prepare_payload();
    co_return co_await write_answer(client, std::move(refusal), false, decorate);
  }

  // The relay's coroutines run on a strand of their own: both loops, both
  // writers and the control-frame callbacks touch the same two sockets.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  WsStream browser(std::move(client));
  browser.read_message_max(kMessageMax);
  const bool select = offers_hmr_protocol(request[beast_http::field::sec_websocket_protocol]);
  // The lambda copies `decorate` because the stream stores it. The subprotocol is set last so that
  // the decorator cannot replace it, and only if the browser offered it.
  browser.set_option(websocket::stream_base::decorator([select, decorate](websocket::response_type& answer) {
    if (decorate) decorate(answer.base());
    if (select) answer.set(beast_http::field::sec_websocket_protocol, kHmrProtocol);
  }));
  error_code ec;
  // The request has already been read from the socket, so it is handed over here instead of being
  // read again.
  co_await browser.async_accept(request, into(ec));
  if (ec) co_return ProxyOutcome{beast_http::status::bad_request, false};
  co_await asio::co_spawn(strand, vite_ws_proxy_task(config, std::move(browser), options), asio::use_awaitable);
  // Reported even when Vite could not be reached, because the browser's upgrade had already been
  // accepted by then.
  co_return ProxyOutcome{beast_http::status::switching_protocols, false};
}

}  // namespace kelp::vite_proxy
