/*
 * Queues outgoing WebSocket frames and writes them one after another from a single coroutine,
 * run(). push() adds a message and wakes the writer, flushed() lets a producer wait for the queue
 * to empty, and stop() ends both waits.
 */
#include "server/vite_proxy/ws_outbox.h"

#include "server/vite_proxy/vite_connection.h"

#include <boost/asio/buffer.hpp>

namespace kelp::vite_proxy {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

}  // namespace

// Neither timer is meant to expire: each serves as a signal, where cancel() wakes the waiters and
// they check their condition again.
WsOutbox::WsOutbox(WsStream& ws, const asio::any_io_executor& executor)
    : ws_(ws), wake_(executor, asio::steady_timer::time_point::max()),
      drained_(executor, asio::steady_timer::time_point::max()) {}

void WsOutbox::push(WsMessage message) {
  if (stopped_ || error_) return;
  queue_.push_back(std::move(message));
  wake_.cancel();
}

asio::awaitable<error_code> WsOutbox::flushed() {
  // busy_ covers the message that has left the queue but is still being written.
  while (!stopped_ && !error_ && (busy_ || !queue_.empty())) {
    error_code ignored;
    co_await drained_.async_wait(into(ignored));
  }
  co_return error_ ? error_ : (stopped_ ? error_code(asio::error::operation_aborted) : error_code());
}

asio::awaitable<void> WsOutbox::run() {
  while (!stopped_) {
    // On the strand, no push() can come between this check and the wait, so a wake-up is not
    // missed.
    if (queue_.empty()) {
      error_code ignored;
      co_await wake_.async_wait(into(ignored));
      continue;
    }
    WsMessage message = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    error_ = co_await write(message);
    busy_ = false;
    // Messages behind a failed write are discarded; the queue is then empty, so the next line also
    // wakes flushed(), which returns the error.
    if (error_) queue_.clear();
    if (queue_.empty()) drained_.cancel();
    if (error_) break;
  }
}

void WsOutbox::stop() {
  stopped_ = true;
  queue_.clear();
  wake_.cancel();
  drained_.cancel();
}

asio::awaitable<error_code> WsOutbox::write(const WsMessage& message) {
  error_code ec;
  switch (message.kind) {
    case WsMessage::Kind::Text:
    case WsMessage::Kind::Binary:
      ws_.text(message.kind == WsMessage::Kind::Text);
      co_await ws_.async_write(asio::buffer(message.data), into(ec));
      break;
    case WsMessage::Kind::Ping:
      co_await ws_.async_ping(websocket::ping_data(message.data.data(), message.data.size()), into(ec));
      break;
    case WsMessage::Kind::Pong:
      co_await ws_.async_pong(websocket::ping_data(message.data.data(), message.data.size()), into(ec));
      break;
    case WsMessage::Kind::Close:
      co_await ws_.async_close(websocket::close_reason{}, into(ec));
      break;
  }
  co_return ec;
}

}  // namespace kelp::vite_proxy
