// The WebSocket client against a local echo server (plain and TLS): frames
// both ways, closing handshakes from either side, argument errors and
// failed connections.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ext/test_tls.h"
#include "runtime/ext/web_runtime_support.h"

namespace kelp::runtime {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using testing::eval_async;

// Supplies a single PEM certificate as the whole root list, so a runtime can be made to accept the
// certificate that the local TLS server presents.
class FixedRoots final : public ext::RootCertProvider {
 public:
  explicit FixedRoots(std::string pem) : pem_(std::move(pem)) {}
  std::vector<std::string> root_certificates_pem() const override { return {pem_}; }

 private:
  std::string pem_;
};

// Echoes every message with its kind, picks the subprotocol "chat" when
// offered, and answers the text "close-me" with a close frame (4001, "bye").
// One thread per connection; over TLS when given a certificate.
class EchoServer {
 public:
  // Port 0 lets the system choose a free port, so tests can run side by side. The acceptor is
  // already bound and listening when the constructor returns, so url() is valid at once and early
  // clients wait in the backlog.
  explicit EchoServer(const testing::CertAndKey* tls = nullptr)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Must be set before the accept thread starts: serve() and url() read ssl_ without the lock,
    // and a null ssl_ means plain TCP.
    if (tls != nullptr) ssl_ = testing::server_tls_context(*tls);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  // Joins every connection thread, and those sit in a blocking read until their client goes away.
  // A test must therefore declare the server before the runtime, so that the runtime and its
  // sockets are destroyed first; otherwise an open connection would keep this destructor waiting.
  ~EchoServer() {
    // Set before the wake-up connection, so that the accept loop sees it as soon as accept()
    // returns.
    stopping_ = true;
    tcp::socket wake(io_);
    boost::system::error_code ec;
    // accept() blocks with no timeout; this throwaway connection makes it return. The error code
    // overload keeps a failed connect from throwing out of a destructor.
    wake.connect(acceptor_.local_endpoint(), ec);
    // Once this thread has ended no connection can be added, so the list taken below is complete.
    accept_thread_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    // Joined outside the lock, because echo() takes mutex_ to record a close and would deadlock
    // with a destructor that held it.
    for (auto& t : connections) t.join();
  }

  // Code and reason of the last close frame a client sent; the server may
  // record it just after the client saw the reply.
  std::string last_close() {
    std::unique_lock lock(mutex_);
    // The predicate covers a close recorded before the wait as well as one during it. After ten
    // seconds an empty string is returned, so a missing close frame fails the comparison instead
    // of hanging.
    closed_.wait_for(lock, std::chrono::seconds(10), [this] { return !last_close_.empty(); });
    return last_close_;
  }

  std::string url() const {
    return (ssl_ ? "wss" : "ws") + std::string("://127.0.0.1:") + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // The wake-up connection from the destructor ends here: it is accepted, but stopping_ is
      // already true, so no thread is started for it.
      if (ec || stopping_) return;
      std::lock_guard lock(mutex_);
      // The lambda is mutable because the socket it owns is moved on into serve(). Finished
      // threads stay in the list until the destructor joins them.
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    if (!ssl_) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      return echo(ws);
    }
    // Three layers: WebSocket over TLS over TCP. next_layer() is the TLS stream, whose handshake
    // must finish before echo() reads the HTTP upgrade through it. A client that refuses the
    // certificate makes the handshake fail, and the thread ends quietly.
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *ssl_);
    boost::system::error_code ec;
    ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (!ec) echo(ws);
  }

  template <class Ws>
  void echo(Ws& ws) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The upgrade request is read by hand so that the offered subprotocols are known before the
    // handshake is answered; accept() then works from this parsed request.
    http::read(ws.next_layer(), buffer, req, ec);
    if (ec) return;
    // A substring test on the offered list, so 'chat, other' matches. A missing header reads as an
    // empty string and gives false.
    const bool chat = std::string(req[http::field::sec_websocket_protocol]).find("chat") != std::string::npos;
    // Has to be installed before accept(), which builds the response that the decorator changes.
    // The header is left out when chat was not offered, since a client must fail a handshake that
    // selects a protocol it did not request.
    ws.set_option(websocket::stream_base::decorator([chat](websocket::response_type& res) {
      if (chat) res.set(http::field::sec_websocket_protocol, "chat");
    }));
    ws.accept(req, ec);
    if (ec) return;
    for (;;) {
      beast::flat_buffer message;
      ws.read(message, ec);
      // Reported once the closing handshake is done; reason() then holds the client's code and
      // text, for example "1000 done". Other errors, such as a dropped connection, leave
      // last_close_ untouched.
      if (ec == websocket::error::closed) {
        std::lock_guard lock(mutex_);
        last_close_ = std::to_string(ws.reason().code) + " " + std::string(ws.reason().reason.data(), ws.reason().reason.size());
        closed_.notify_all();
      }
      if (ec) return;
      const std::string text = beast::buffers_to_string(message.data());
      if (ws.got_text() && text == "close-me") {
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"), ec);
        continue;  // read on until the client's close frame arrives
      }
      // The text or binary mode is a setting of the stream that outlasts a write, so it is set for
      // each message; otherwise bytes sent after a text would come back as text.
      ws.text(ws.got_text());
      ws.write(message.data(), ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  std::unique_ptr<asio::ssl::context> ssl_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::string last_close_;
  std::condition_variable closed_;
};

// Opens `ws` as `url` with the helpers `next()` (the next message's data)
// and `closed` (the close event), then runs `body`.
std::string with_socket(Runtime& rt, const std::string& url, const std::string& body) {
  // All handlers are attached in the same turn as the constructor, before any event can fire, and
  // `closed` exists before the wait for open, so an early close is not missed. A failed connection
  // rejects instead of leaving the script waiting. `next()` only sees messages that arrive after
  // it is called, so call it in the same turn as the send.
  return eval_async(rt, "const ws = new WebSocket('" + url + "', ['chat', 'other']);"
                        "const closed = new Promise((resolve) => { ws.onclose = resolve; });"
                        "await new Promise((resolve, reject) => { ws.onopen = resolve;"
                        "  ws.onerror = (e) => reject(new Error(e.message)); });"
                        "const next = () => new Promise((resolve) =>"
                        "  ws.addEventListener('message', (e) => resolve(e.data), { once: true }));" +
                            body);
}

// Binary data arrives as a Blob until binaryType is changed; 'bogus' is ignored, so 'arraybuffer'
// stays. The Blob 'ab' therefore returns as a buffer with bytes 97-98. readyState is sampled right
// after close(), giving 2 (closing), and again after the event, giving 3 (closed).
const char* const kEchoBody =
    "ws.send('hi \\u00e9');"
    "const text = await next();"
    "ws.send(new Uint8Array([1, 2, 3]));"
    "const blob = await next();"
    "ws.binaryType = 'arraybuffer'; ws.binaryType = 'bogus';"
    "ws.send(new Blob(['ab']));"
    "const buffer = await next();"
    "ws.close(1000, 'done');"
    "const closing = ws.readyState;"
    "const ev = await closed;"
    "return [ws.protocol, text, blob instanceof Blob, new Uint8Array(await blob.arrayBuffer()).join('-'),"
    "  buffer instanceof ArrayBuffer, new Uint8Array(buffer).join('-'), ws.binaryType, closing,"
    "  ev.code, ev.reason, ev.wasClean, ws.readyState, ws.bufferedAmount].join()";
// The close event carries the server's reply frame, which has no reason.
const char* const kEchoExpected = "chat,hi \xc3\xa9,true,1-2-3,true,97-98,arraybuffer,2,1000,,true,3,0";

TEST(WebSocketClient, EchoesAndClosesCleanly) {
  EchoServer server;
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(with_socket(*rt, server.url(), kEchoBody), kEchoExpected);
  // The reason travels from client to server only, so it is checked here even though the client's
  // own close event has an empty one.
  EXPECT_EQ(server.last_close(), "1000 done");
}

TEST(WebSocketClient, EchoesOverTls) {
  const testing::CertAndKey cert = testing::make_certificate();
  EchoServer server(&cert);
  auto options = ext::default_extension_options();
  // Must be in the options before the runtime is made from them. The server's own certificate
  // serves as the root.
  options.web.root_cert_provider = std::make_shared<FixedRoots>(cert.cert_pem);
  auto rt = testing::make_web_runtime(options);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(with_socket(*rt, server.url(), kEchoBody), kEchoExpected);
  // Without the root the certificate is refused.
  auto plain = testing::make_web_runtime();
  ASSERT_NE(plain, nullptr);
  // 1006 is the code reported when a connection ends without a close frame, here because the TLS
  // handshake never completes.
  EXPECT_EQ(eval_async(*plain, "const ws = new WebSocket('" + server.url() + "');"
                               "const events = [];"
                               "ws.onerror = () => events.push('error');"
                               "const ev = await new Promise((resolve) => { ws.onclose = resolve; });"
                               "return [events.join(), ev.code, ev.wasClean]"),
            "error,1006,false");
}

TEST(WebSocketClient, ServerInitiatedClose) {
  EchoServer server;
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(with_socket(*rt, server.url(),
                        "ws.send('close-me'); const ev = await closed; return [ev.code, ev.reason, ev.wasClean]"),
            "4001,bye,true");
}

TEST(WebSocketClient, ArgumentErrors) {
  EchoServer server;
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  testing::eval(*rt, "globalThis.url = '" + server.url() + "'");
  struct Case {
    const char* name;
    const char* code;
    const char* expected;
  };
  // The limits sit at their edges: protocols are compared without regard to case, so 'a' and 'A'
  // clash; close() takes 1000 or 3000 to 4999, so 1001 is refused; a reason may have 123 bytes,
  // and the script uses 124. The `finally` blocks close sockets that were really created, so none
  // outlives its case.
  const Case cases[] = {
      {"scheme", "new WebSocket('ftp://127.0.0.1/')", "SyntaxError"},
      {"invalid url", "new WebSocket('not a url')", "SyntaxError"},
      {"fragment", "new WebSocket(url + '/#x')", "SyntaxError"},
      {"duplicate protocols", "new WebSocket(url, ['a', 'A'])", "SyntaxError"},
      {"invalid protocol", "new WebSocket(url, 'a b')", "SyntaxError"},
      {"send while connecting", "const ws = new WebSocket(url); try { ws.send('x'); } finally { ws.close(); }",
       "InvalidStateError"},
      {"close code", "const ws = new WebSocket(url); try { ws.close(1001); } finally { ws.close(); }",
       "InvalidAccessError"},
      {"close reason", "const ws = new WebSocket(url); try { ws.close(1000, 'x'.repeat(124)); } finally { ws.close(); }",
       "SyntaxError"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eval_async(*rt, std::string("try { ") + c.code + "; return 'no error'; } catch (e) { return e.name; }"),
              c.expected)
        << c.name;
  }
  // An http: URL is rewritten to ws:, so ws.url equals the server's own URL plus the path. The
  // values are taken before close(), while readyState is still 0.
  EXPECT_EQ(eval_async(*rt, "const ws = new WebSocket(url.replace('ws:', 'http:') + '/p?q');"
                            "const s = [ws.url, ws.readyState, WebSocket.OPEN, ws.CLOSED, ws.binaryType];"
                            "ws.close(); await new Promise((r) => { ws.onclose = r; }); return s.join()"),
            server.url() + "/p?q,0,1,3,blob");
}

TEST(WebSocketClient, FailedConnectionsReportErrorThenClose) {
  std::string refused_url;
  {
    // The probe finds a free port and gives it up at the end of this block, so nothing listens
    // there when the client connects.
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    refused_url = "ws://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  EchoServer server;
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  const std::string observe =
      "const events = []; ws.onopen = () => events.push('open'); ws.onerror = () => events.push('error');"
      "const ev = await new Promise((resolve) => { ws.onclose = resolve; });"
      "return [events.join('+'), ev.code, ev.wasClean, ws.readyState].join()";
  EXPECT_EQ(eval_async(*rt, "const ws = new WebSocket('" + refused_url + "');" + observe), "error,1006,false,3");
  // Closing while still connecting counts as a failure, so it yields the same events as a refused
  // port. The handlers in `observe` are attached after close() but in the same turn, and still see
  // both events.
  EXPECT_EQ(eval_async(*rt, "const ws = new WebSocket('" + server.url() + "'); ws.close();" + observe),
            "error,1006,false,3");
}

TEST(WebSocketClient, InstanceGoesAwayWithAnOpenConnection) {
  EchoServer server;
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  testing::eval(*rt, "globalThis.ws = new WebSocket('" + server.url() + "');"
                     "ws.onopen = () => { ws.send('left open'); globalThis.opened = true; };");
  // Drive the loop until the socket is open, then drop the instance.
  auto r = run_blocking(*rt, rt->run_event_loop_for(std::chrono::seconds(30), [&] {
    return testing::eval(*rt, "globalThis.opened === true") == "true";
  }));
  ASSERT_TRUE(r);
  EXPECT_EQ(testing::eval(*rt, "ws.readyState"), "1");
  // Dropping the runtime has to end the connection: the server thread is blocked in a read, and
  // the EchoServer destructor that follows would wait for it.
  rt.reset();
}

}  // namespace
}  // namespace kelp::runtime
