// A WebSocket client connection over Beast, plain or TLS. Every socket
// operation runs on the I/O thread of a WebSocketIo; the JavaScript thread
// only posts requests and receives results through PendingOp.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "runtime/core/op.h"
#include "runtime/core/resource_table.h"

namespace kelp::runtime::ext {

class WebSocketSession;

// The I/O thread of one runtime instance's WebSocket clients. Destroying
// it closes every session's socket and joins the thread.
class WebSocketIo {
 public:
  WebSocketIo();
  ~WebSocketIo();
  WebSocketIo(const WebSocketIo&) = delete;
  WebSocketIo& operator=(const WebSocketIo&) = delete;

  boost::asio::io_context& io() { return io_; }
  void track(const std::shared_ptr<WebSocketSession>& session);
  // Stops the thread after closing every session; called by the destructor.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<WebSocketSession>> sessions_;
  std::thread thread_;
};

struct WebSocketTarget {
  bool secure = false;
  std::string hostname;  // without IPv6 brackets
  std::string port;
  std::string host_header;
  std::string path;  // path and query
  std::vector<std::string> protocols;
  std::string user_agent;
  std::vector<std::string> extra_roots_pem;
  bool verify_peer = true;
};

// What one read delivered.
struct WebSocketEvent {
  enum class Kind { Text, Binary, Close, Error } kind = Kind::Error;
  std::vector<std::uint8_t> data;  // Text (UTF-8) and Binary
  std::uint16_t code = 0;          // Close
  std::string reason;              // Close reason, Error message
  bool was_clean = false;
};

struct WebSocketHandshake {
  std::string protocol;
  std::string extensions;
};

class WebSocketSession final : public Resource, public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(const std::shared_ptr<WebSocketIo>& io, WebSocketTarget target)
      : io_(io), ioc_(io->io()), target_(std::move(target)) {}

  std::string name() const override { return "webSocketStream"; }
  // The id was closed: drop the connection without a closing handshake.
  void close() override;

  // Settles with a WebSocketHandshake, or rejects with the failure.
  void connect(PendingOp pending);
  // Queued in order; frames after a close request are dropped.
  void send(bool binary, std::vector<std::uint8_t> data);
  // Starts the closing handshake after the queued frames.
  void request_close(std::optional<std::uint16_t> code, std::string reason);
  // Settles with the next WebSocketEvent.
  void next_event(PendingOp pending);
  std::uint64_t buffered_amount() const { return buffered_.load(); }

  // On the I/O thread: closes the socket; pending operations finish with
  // errors.
  void shutdown_now();
  // Once the I/O thread has stopped: frees the streams.
  void release_streams();

 private:
  using PlainStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using TlsStream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  template <class F>
  void with_stream(F&& f) {
    if (tls_) f(*tls_);
    else if (plain_) f(*plain_);
  }
  bool has_stream() const { return tls_ || plain_; }
  void pump_writes();
  void fail_connect(std::shared_ptr<PendingOp> pending, const std::string& what, const boost::system::error_code& ec);
  void on_connected(std::shared_ptr<PendingOp> pending);

  // Entry points from the JavaScript thread post through `io_`; handlers on
  // the I/O thread use `ioc_`, which outlives them.
  template <class F>
  void post(F&& f);
  std::weak_ptr<WebSocketIo> io_;
  boost::asio::io_context& ioc_;
  WebSocketTarget target_;
  std::atomic<std::uint64_t> buffered_{0};

  // I/O-thread state.
  std::unique_ptr<boost::asio::ssl::context> ssl_ctx_;
  std::unique_ptr<PlainStream> plain_;
  std::unique_ptr<TlsStream> tls_;
  std::unique_ptr<boost::asio::ip::tcp::resolver> resolver_;
  boost::beast::flat_buffer read_buffer_;
  boost::beast::websocket::response_type handshake_response_;
  struct Frame {
    bool binary;
    std::vector<std::uint8_t> data;
  };
  std::deque<Frame> writes_;
  Frame current_;
  bool writing_ = false;
  bool open_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  // Our closing handshake finished; a read pending meanwhile waits for it.
  bool close_done_ = false;
  bool close_failed_ = false;
  std::function<void()> after_close_;
  bool dropped_ = false;
  std::optional<std::uint16_t> close_code_;
  std::string close_reason_;
};

}  // namespace kelp::runtime::ext
