/*
 * Drives WebSocket client connections with Boost.Beast on one I/O thread. Public session calls
 * post their work to that thread, so streams, write queue and closing flags are handled there
 * without locks. Connecting runs through name lookup, TCP, TLS if wanted, and the WebSocket
 * handshake; after that a queue sends one message at a time, and each next_event call starts one
 * read. Results travel as plain data in callbacks given to a PendingOp, which build the JavaScript
 * values. Dropping a session closes its socket, and that makes the outstanding operations finish.
 */
#include "runtime/ext/websocket/websocket_session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "runtime/core/binding.h"

namespace kelp::runtime::ext {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// One limit for the TCP connect and the TLS handshake together, counted from the start of the
// connect. The name lookup before it is not covered.
constexpr auto kConnectTimeout = std::chrono::seconds(30);

// Handlers in the connect chain are copied and nested; sharing lets all the copies refer to the
// one pending op.
std::shared_ptr<PendingOp> share(PendingOp pending) { return std::make_shared<PendingOp>(std::move(pending)); }

}  // namespace

// --- WebSocketIo -----------------------------------------------------------

WebSocketIo::WebSocketIo() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

// Joins the thread, so that io_ is not destroyed while run() still uses it.
WebSocketIo::~WebSocketIo() { stop(); }

// Drops entries of sessions that have ended, so the list does not grow with each connection ever
// made.
void WebSocketIo::track(const std::shared_ptr<WebSocketSession>& session) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
  sessions_.push_back(session);
}

// Closes the live sessions on the I/O thread, waits for that thread to end and then frees their
// streams. A second call finds the thread already joined and returns.
void WebSocketIo::stop() {
  if (!thread_.joinable()) return;
  // These strong references keep the sessions alive past the join, so that their streams can be
  // released here.
  std::vector<std::shared_ptr<WebSocketSession>> live;
  {
    // The inner scope frees the mutex before the join below.
    std::lock_guard lock(mutex_);
    for (auto& w : sessions_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  // Posted rather than called directly, because handlers on the I/O thread may be using the same
  // streams.
  asio::post(io_, [live] {
    for (const auto& s : live) s->shutdown_now();
  });
  // With every socket closed the pending operations finish and run() ends.
  work_.reset();
  thread_.join();
  // No handler can run after the join. The streams belong to io_ and must go before it does, while
  // the sessions themselves may live on in a resource table.
  for (const auto& s : live) s->release_streams();
}

// --- WebSocketSession ------------------------------------------------------

template <class F>
void WebSocketSession::post(F&& f) {
  // Once the I/O object is gone the work is dropped without being run.
  if (auto io = io_.lock()) asio::post(io->io(), std::forward<F>(f));
}

void WebSocketSession::close() {
  // The captured shared pointer keeps the session alive until the posted work has run, even if the
  // resource table lets go of it first.
  post([self = shared_from_this()] { self->shutdown_now(); });
}

void WebSocketSession::shutdown_now() {
  // Set first, so that handlers woken by the cancelled operations see it and take their dropped
  // branch.
  dropped_ = true;
  beast::error_code ec;
  if (resolver_) resolver_->cancel();
  // At most one of the two streams exists. It is closed but not destroyed, because unfinished
  // operations still refer to it until their handlers have run.
  if (tls_) beast::get_lowest_layer(*tls_).socket().close(ec);
  if (plain_) beast::get_lowest_layer(*plain_).socket().close(ec);
  // Messages not yet started are discarded. One already being written stays in current_, and its
  // handler does the rest.
  writes_.clear();
  buffered_ = 0;
}

// Called by stop() after the join. The TLS stream was built on ssl_ctx_, so the context goes last.
void WebSocketSession::release_streams() {
  tls_.reset();
  plain_.reset();
  resolver_.reset();
  ssl_ctx_.reset();
}

void WebSocketSession::fail_connect(std::shared_ptr<PendingOp> pending, const std::string& what,
                                    const boost::system::error_code& ec) {
  // After a drop, ec would merely say that the operation was cancelled, so the op gets the actual
  // cause instead.
  if (dropped_) {
    pending->reject(OpError::error("WebSocket was closed before the connection was established"));
    return;
  }
  // Marks the session as dropped too, so a later next_event reports a close with 1006 instead of
  // reading.
  shutdown_now();
  pending->reject(OpError::error(what + ": " + ec.message()));
}

// Runs the steps as nested handlers, each started by the success of the one before. Every handler
// holds self, which keeps the session alive, and ends in fail_connect or on_connected.
void WebSocketSession::connect(PendingOp pending) {
  post([self = shared_from_this(), pending = share(std::move(pending))] {
    // The session may have been released before this work got its turn.
    if (self->dropped_) return self->fail_connect(pending, "", {});
    // Kept as a member so that shutdown_now can cancel a lookup in progress.
    self->resolver_ = std::make_unique<tcp::resolver>(self->ioc_);
    self->resolver_->async_resolve(
        self->target_.hostname, self->target_.port,
        [self, pending](const beast::error_code& ec, const tcp::resolver::results_type& endpoints) {
          // dropped_ is tested along with ec, here and in the later steps: a step can succeed and
          // the session still be closed before its handler runs.
          if (ec || self->dropped_) return self->fail_connect(pending, "dns error", ec);
          // The WebSocket handshake over whichever stream was set up.
          auto handshake = [self, pending](auto& ws) {
            // Turns off the deadline of the connect phase, as the WebSocket stream brings its own
            // timeouts, set on the next line. Left running, it would end the connection 30 seconds
            // after it began.
            beast::get_lowest_layer(ws).expires_never();
            ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
            const WebSocketTarget& t = self->target_;
            // The reference to the target stays valid because the handshake handler holds self.
            ws.set_option(websocket::stream_base::decorator([&t](websocket::request_type& req) {
              if (!t.user_agent.empty()) req.set(beast::http::field::user_agent, t.user_agent);
              if (!t.protocols.empty()) {
                std::string list;
                // Protocols a and b give the header value "a, b".
                for (const auto& p : t.protocols) list += (list.empty() ? "" : ", ") + p;
                req.set(beast::http::field::sec_websocket_protocol, list);
              }
            }));
            ws.async_handshake(self->handshake_response_, t.host_header, t.path,
                               [self, pending](const beast::error_code& hec) {
                                 if (hec || self->dropped_) return self->fail_connect(pending, "handshake error", hec);
                                 self->on_connected(pending);
                               });
          };
          if (self->target_.secure) {
            self->ssl_ctx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
            self->ssl_ctx_->set_default_verify_paths();
            // The extra roots add to the system's default ones. An entry that cannot be added does
            // not stop the connection.
            for (const auto& pem : self->target_.extra_roots_pem) {
              beast::error_code add_ec;
              self->ssl_ctx_->add_certificate_authority(asio::buffer(pem), add_ec);
            }
            self->ssl_ctx_->set_verify_mode(self->target_.verify_peer ? asio::ssl::verify_peer : asio::ssl::verify_none);
            self->tls_ = std::make_unique<TlsStream>(self->ioc_, *self->ssl_ctx_);
            auto& tls = self->tls_->next_layer();
            // Names the host in the TLS hello, so that a server with several certificates can pick
            // the right one. It must be set before the handshake starts.
            if (!SSL_set_tlsext_host_name(tls.native_handle(), self->target_.hostname.c_str())) {
              return self->fail_connect(pending, "invalid TLS server name", {});
            }
            // verify_peer alone checks the certificate chain; this callback also requires the
            // certificate to be issued for the requested host name.
            if (self->target_.verify_peer) tls.set_verify_callback(asio::ssl::host_name_verification(self->target_.hostname));
            beast::get_lowest_layer(*self->tls_).expires_after(kConnectTimeout);
            beast::get_lowest_layer(*self->tls_).async_connect(
                endpoints, [self, pending, handshake](const beast::error_code& cec, const tcp::endpoint&) {
                  if (cec || self->dropped_) return self->fail_connect(pending, "tcp connect error", cec);
                  self->tls_->next_layer().async_handshake(
                      asio::ssl::stream_base::client, [self, pending, handshake](const beast::error_code& tec) {
                        if (tec || self->dropped_) return self->fail_connect(pending, "tls handshake error", tec);
                        // The lambda is generic, so the TLS and the plain path share the same
                        // WebSocket handshake.
                        handshake(*self->tls_);
                      });
                });
          } else {
            self->plain_ = std::make_unique<PlainStream>(self->ioc_);
            beast::get_lowest_layer(*self->plain_).expires_after(kConnectTimeout);
            beast::get_lowest_layer(*self->plain_).async_connect(
                endpoints, [self, pending, handshake](const beast::error_code& cec, const tcp::endpoint&) {
                  if (cec || self->dropped_) return self->fail_connect(pending, "tcp connect error", cec);
                  handshake(*self->plain_);
                });
          }
        });
  });
}

// Checks the server's answer, opens the session for writing and settles the connect op with the
// negotiated values.
void WebSocketSession::on_connected(std::shared_ptr<PendingOp> pending) {
  WebSocketHandshake result;
  auto it = handshake_response_.find(beast::http::field::sec_websocket_protocol);
  if (it != handshake_response_.end()) result.protocol = std::string(it->value());
  // A server may leave the subprotocol out, which gives an empty string and passes. If only a was
  // requested and the server answers b, the connection is closed and the op rejected.
  if (!result.protocol.empty() &&
      std::find(target_.protocols.begin(), target_.protocols.end(), result.protocol) == target_.protocols.end()) {
    shutdown_now();
    pending->reject(OpError::error("handshake error: the server chose the subprotocol '" + result.protocol +
                                   "', which was not requested"));
    return;
  }
  auto ext = handshake_response_.find(beast::http::field::sec_websocket_extensions);
  if (ext != handshake_response_.end()) result.extensions = std::string(ext->value());
  // Must be set before pump_writes below, which does nothing while the session is not open.
  open_ = true;
  // The result is captured by value, since the callback may run after this method has returned.
  pending->settle([result](v8::Isolate* isolate, v8::Local<v8::Context> context) -> OpResult {
    auto obj = v8::Object::New(isolate);
    auto str = [isolate](const std::string& s) { return v8::String::NewFromUtf8(isolate, s.c_str()).ToLocalChecked(); };
    (void)obj->Set(context, str("protocol"), str(result.protocol)).FromMaybe(false);
    (void)obj->Set(context, str("extensions"), str(result.extensions)).FromMaybe(false);
    return op_value(obj);
  });
  // Sends what was queued while the connection was being set up, and a close requested in that
  // time.
  pump_writes();
}

void WebSocketSession::send(bool binary, std::vector<std::uint8_t> data) {
  // Counted before posting, so the script sees the new amount as soon as send returns.
  buffered_ += data.size();
  post([self = shared_from_this(), binary, data = std::move(data)]() mutable {
    // The message will not be sent, so its size is taken back out of the count.
    if (self->dropped_ || self->closing_) {
      self->buffered_ -= std::min<std::uint64_t>(self->buffered_, data.size());
      return;
    }
    self->writes_.push_back({binary, std::move(data)});
    self->pump_writes();
  });
}

void WebSocketSession::request_close(std::optional<std::uint16_t> code, std::string reason) {
  post([self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    // The first close request wins; later ones do not change its code or reason.
    if (self->dropped_ || self->closing_) return;
    self->closing_ = true;
    self->close_code_ = code;
    self->close_reason_ = std::move(reason);
    // Messages queued before the close still go out first, because pump_writes sends the close
    // frame only when the queue is empty.
    self->pump_writes();
  });
}

// Starts the next write if none is running; its handler calls back here, which works the queue off
// in order. writing_ guards this, as Beast allows only one write at a time on a stream.
void WebSocketSession::pump_writes() {
  if (writing_ || !open_ || dropped_ || !has_stream()) return;
  if (writes_.empty()) {
    // Nothing is left to send. The close frame follows if one was requested, and close_sent_ makes
    // sure that it goes out once.
    if (!closing_ || close_sent_) return;
    close_sent_ = true;
    writing_ = true;
    websocket::close_reason reason;
    // Without a code the reason stays default-constructed and the close frame has no body; a
    // reason text is sent only along with a code.
    if (close_code_) {
      reason.code = *close_code_;
      reason.reason = close_reason_;
    }
    with_stream([&](auto& ws) {
      ws.async_close(reason, [self = shared_from_this()](const beast::error_code& ec) {
        self->writing_ = false;
        self->close_done_ = true;
        self->close_failed_ = static_cast<bool>(ec);
        // Set by a read that ended before the close handshake did. The exchange clears the member
        // before the call, so it runs once and the session no longer holds a reference to itself
        // through it.
        if (auto then = std::exchange(self->after_close_, nullptr)) then();
      });
    });
    return;
  }
  // The write reads from this buffer until it completes, so the message moves into a member
  // instead of a local variable.
  current_ = std::move(writes_.front());
  writes_.pop_front();
  writing_ = true;
  with_stream([&](auto& ws) {
    ws.binary(current_.binary);
    ws.async_write(asio::buffer(current_.data), [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
      self->writing_ = false;
      // shutdown_now may have set the count to 0 in the meantime. With 0 left and a message of 100
      // bytes, min subtracts 0, where a plain subtraction would wrap around.
      self->buffered_ -= std::min<std::uint64_t>(self->buffered_, self->current_.data.size());
      self->current_.data.clear();
      // A failed write surfaces through the pending read.
      if (!ec) self->pump_writes();
    });
  });
}

// Starts one read and settles the op with its outcome. Beast allows only one read at a time, so
// the caller must wait for an event before asking for the next.
void WebSocketSession::next_event(PendingOp pending) {
  post([self = shared_from_this(), pending = share(std::move(pending))] {
    auto deliver = [pending](WebSocketEvent event) {
      pending->settle([event = std::move(event)](v8::Isolate* isolate, v8::Local<v8::Context> context) -> OpResult {
        auto obj = v8::Object::New(isolate);
        auto str = [isolate](std::string_view s) {
          // The explicit length keeps NUL characters inside a message.
          return v8::String::NewFromUtf8(isolate, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
              .ToLocalChecked();
        };
        auto set = [&](const char* key, v8::Local<v8::Value> value) { (void)obj->Set(context, str(key), value).FromMaybe(false); };
        using Kind = WebSocketEvent::Kind;
        switch (event.kind) {
          case Kind::Text:
            set("kind", str("text"));
            set("data", str(std::string_view(reinterpret_cast<const char*>(event.data.data()), event.data.size())));
            break;
          case Kind::Binary: {
            set("kind", str("binary"));
            auto buffer = v8::ArrayBuffer::New(isolate, event.data.size());
            // An empty vector may have a null data pointer, which memcpy must not be given.
            if (!event.data.empty()) std::memcpy(buffer->GetBackingStore()->Data(), event.data.data(), event.data.size());
            set("data", buffer);
            break;
          }
          case Kind::Close:
            set("kind", str("close"));
            set("code", v8::Integer::NewFromUnsigned(isolate, event.code));
            set("reason", str(event.reason));
            set("wasClean", v8::Boolean::New(isolate, event.was_clean));
            break;
          case Kind::Error:
            set("kind", str("error"));
            set("message", str(event.reason));
            break;
        }
        return op_value(obj);
      });
    };
    // Not connected or already dropped: answers at once with 1006, the code reserved for a
    // connection that ended without a close frame.
    if (self->dropped_ || !self->has_stream()) {
      return deliver({WebSocketEvent::Kind::Close, {}, 1006, "", false});
    }
    self->with_stream([&](auto& ws) {
      // The reference to ws stays valid while the read runs: self owns the stream, which is
      // released only after the I/O thread has ended.
      ws.async_read(self->read_buffer_, [self, &ws, deliver](const beast::error_code& ec, std::size_t) {
        // The peer's close frame as the close event; 1005 when it carried
        // no code.
        auto closed = [&ws](bool clean) {
          if (!clean) return WebSocketEvent{WebSocketEvent::Kind::Close, {}, 1006, "", false};
          const auto& reason = ws.reason();
          const std::uint16_t code =
              reason.code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(reason.code);
          return WebSocketEvent{WebSocketEvent::Kind::Close, {}, code, std::string(reason.reason.data(), reason.reason.size()), true};
        };
        // The closing handshake also reads from the stream, so a failing read is expected once our
        // close frame is on its way and is not reported as an error.
        if (ec && self->close_sent_ && !self->dropped_) {
          // Our own closing handshake ends the read; report once it is done.
          if (self->close_done_) return deliver(closed(!self->close_failed_));
          // The read ended before the handshake, so the close handler delivers the event when it
          // finishes. In the opposite order close_done_ is already set and the branch above
          // delivers it.
          self->after_close_ = [self, deliver, closed] { deliver(closed(!self->close_failed_)); };
          return;
        }
        WebSocketEvent event;
        if (!ec) {
          event.kind = ws.got_text() ? WebSocketEvent::Kind::Text : WebSocketEvent::Kind::Binary;
          const auto bytes = self->read_buffer_.cdata();
          const auto* p = static_cast<const std::uint8_t*>(bytes.data());
          // Copies the message out and then empties the buffer; otherwise the next read would
          // append to this message.
          event.data.assign(p, p + bytes.size());
          self->read_buffer_.consume(self->read_buffer_.size());
        } else if (ec == websocket::error::closed) {
          // The peer closed first, so its own code and reason are reported, for instance 1000 for
          // a normal close.
          event = closed(true);
        } else if (self->dropped_) {
          // The read ended because shutdown_now closed the socket; the script sees an unclean
          // close rather than an error.
          event = {WebSocketEvent::Kind::Close, {}, 1006, "", false};
        } else {
          // Any other failure, such as a reset connection, becomes an error event with the
          // system's message as its text.
          event.kind = WebSocketEvent::Kind::Error;
          event.reason = ec.message();
        }
        deliver(std::move(event));
      });
    });
  });
}

}  // namespace kelp::runtime::ext
