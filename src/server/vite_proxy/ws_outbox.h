// The write queue of one WebSocket: data messages from a relay loop and
// control frames from the read side's callback go out one at a time, in
// order. Everything runs on the connection's strand.
#pragma once

#include <deque>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

namespace kelp::vite_proxy {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// A Close carries no code and no reason.
struct WsMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind;
  std::string data;
};

class WsOutbox {
 public:
  WsOutbox(WsStream& ws, const boost::asio::any_io_executor& executor);

  // Dropped silently once a write has failed or the outbox was stopped.
  void push(WsMessage message);

  // Waits until everything pushed so far is written; the error of a failed write.
  boost::asio::awaitable<boost::system::error_code> flushed();

  // The writer; ends after stop() or the first failed write.
  boost::asio::awaitable<void> run();
  void stop();

 private:
  boost::asio::awaitable<boost::system::error_code> write(const WsMessage& message);

  WsStream& ws_;
  std::deque<WsMessage> queue_;
  boost::asio::steady_timer wake_;     // cancelled when the writer has work
  boost::asio::steady_timer drained_;  // cancelled when the queue runs empty
  bool busy_ = false;
  bool stopped_ = false;
  boost::system::error_code error_;
};

}  // namespace kelp::vite_proxy
