// fetch() against a local HTTP server: plain requests, bodies, streaming,
// redirects and aborts.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/ext/test_tls.h"
#include "runtime/ext/web_runtime_support.h"

namespace kelp::runtime {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Serves a few fixed routes on 127.0.0.1, one thread per connection; over
// TLS when given a certificate.
class TestHttpServer {
 public:
  // Port 0 lets the system pick a free port, which is read back for base(). The accept thread
  // starts last because the threads that serve connections read ssl_ and port_ without a lock;
  // both must be set by then and stay unchanged.
  explicit TestHttpServer(const testing::CertAndKey* tls = nullptr)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls != nullptr) ssl_ = testing::server_tls_context(*tls);
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. The flag is set first, so that the accept loop treats the next connection
  // as the signal to leave. The accept thread is joined before the connection threads, because
  // until it ends it may still add to connections_.
  ~TestHttpServer() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that a /hang handler cannot check the flag, miss the change and
      // then sleep through the notification.
      stopping_ = true;
    }
    cv_.notify_all();
    boost::system::error_code ec;
    tcp::socket wake(io_);
    // accept() blocks, so the server connects to itself to wake it. The error is taken into ec
    // because a destructor must not throw.
    wake.connect(acceptor_.local_endpoint(), ec);
    accept_thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string base() const { return (ssl_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      {
        std::lock_guard lock(mutex_);
        // Checked after accept() returns, so the connection made by the destructor is dropped
        // without being served. An accept error ends the loop too.
        if (stopping_ || ec) return;
      }
      // Only the accept thread adds to this vector, and the destructor reads it after joining that
      // thread, so it needs no lock. The lambda is mutable because it moves the socket out of its
      // own capture. Finished threads stay in the vector until the destructor joins them.
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    if (!ssl_) return serve_on(socket);
    // The TLS stream only refers to the socket, which therefore has to outlive it; as the
    // parameter of this function it does.
    asio::ssl::stream<tcp::socket&> tls(socket, *ssl_);
    boost::system::error_code ec;
    tls.handshake(asio::ssl::stream_base::server, ec);
    // After a failed handshake the function just returns, and the socket closes as it goes out of
    // scope.
    if (!ec) serve_on(tls);
  }

  // A template so that the plain socket and the TLS stream share the same routes. It answers one
  // request and returns, which ends the connection; there is no loop for a second request.
  template <class Stream>
  void serve_on(Stream& socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    std::string target(req.target());
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "text/plain");
    if (target == "/hello") {
      res.set("x-test", "1");
      res.body() = "hello";
    } else if (target == "/echo") {
      // Answers with method, body and content type, separated by colons. A missing header reads as
      // empty text, so a GET without a body gives "GET::", which is how the 303 case sees that the
      // method changed and the body was dropped.
      res.body() = std::string(req.method_string()) + ":" + req.body() + ":" +
                   std::string(req[http::field::content_type]);
    } else if (target == "/redirect") {
      res.result(http::status::found);
      // This location is relative, while /see-other sends an absolute one, so the client has to
      // handle both.
      res.set(http::field::location, "/hello");
    } else if (target == "/see-other") {
      res.result(http::status::see_other);
      res.set(http::field::location, base() + "/echo");
    } else if (target == "/stream") {
      // Written by hand, bypassing the response object, so that the body goes out as separate
      // chunks. Each chunk is its length in hexadecimal, the data and a line end: "3" for one and
      // two, "5" for three. The chunk of length 0 ends the body.
      const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      asio::write(socket, asio::buffer(head), ec);
      for (std::string chunk : {"3\r\none\r\n", "3\r\ntwo\r\n", "5\r\nthree\r\n", "0\r\n\r\n"}) {
        asio::write(socket, asio::buffer(chunk), ec);
      }
      return;
    } else if (target == "/events") {
      res.set(http::field::content_type, "text/event-stream");
      // The line starting with a colon is a comment and produces no event. A blank line ends an
      // event, so this body holds two: a plain message "a", and one of type custom with id 7 whose
      // two data lines are joined by a newline.
      res.body() = ": comment\ndata: a\n\nid: 7\nevent: custom\ndata: b\ndata: c\n\n";
    } else if (target == "/hang") {
      std::unique_lock lock(mutex_);
      // Waits without answering until the destructor sets the flag. The wait gives up the mutex,
      // so the accept loop can go on taking connections meanwhile.
      cv_.wait(lock, [this] { return stopping_; });
      return;
    } else {
      res.result(http::status::not_found);
      res.body() = "missing";
    }
    // Sets the content length from the body. It has to come after the body is filled in, as the
    // client relies on it to know where the response ends.
    res.prepare_payload();
    http::write(socket, res, ec);
  }

  // Declared before the acceptor, which is constructed from it; members are initialized in the
  // order of declaration.
  asio::io_context io_;
  std::unique_ptr<asio::ssl::context> ssl_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_; cv_ announces its change.
  bool stopping_ = false;
};

TEST(Fetch, AgainstALocalServer) {
  // Declared before the runtime, so the runtime is destroyed first and the server, whose
  // destructor waits for its connection threads, goes last.
  TestHttpServer server;
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  testing::eval(*rt, "globalThis.base = '" + server.base() + "'");
  struct Case {
    const char* name;
    const char* code;
    const char* expected;
  };
  // Each code is a function body with its own scope, so names such as r can recur, while base is
  // shared through globalThis. In the abort case /hang does not answer, so only the abort after 5
  // ms can settle the promise. The event source closes itself inside its last handler; otherwise
  // it would reconnect when the response ends, and readyState would not be 2. The refused
  // connection relies on nothing listening on port 1.
  const Case cases[] = {
      {"get", "const r = await fetch(`${base}/hello`);"
              "return [r.status, r.ok, r.headers.get('x-test'), r.url.endsWith('/hello'), await r.text()].join()",
       "200,true,1,true,hello"},
      {"post with body", "const r = await fetch(`${base}/echo`, { method: 'POST', body: JSON.stringify({ a: 1 }),"
                         "headers: { 'content-type': 'application/json' } }); return await r.text()",
       "POST:{\"a\":1}:application/json"},
      {"streaming body", "const r = await fetch(`${base}/stream`); const reader = r.body.getReader();"
                         "let text = ''; const dec = new TextDecoder();"
                         "for (;;) { const { value, done } = await reader.read(); if (done) break; text += dec.decode(value, { stream: true }); }"
                         "return text",
       "onetwothree"},
      {"redirect followed", "const r = await fetch(`${base}/redirect`); return [r.redirected, new URL(r.url).pathname, await r.text()].join()",
       "true,/hello,hello"},
      {"303 turns POST into GET", "const r = await fetch(`${base}/see-other`, { method: 'POST', body: 'x' }); return await r.text()",
       "GET::"},
      {"redirect error mode", "try { await fetch(`${base}/redirect`, { redirect: 'error' }); } catch (e) { return e.name; }",
       "TypeError"},
      {"manual redirect", "const r = await fetch(`${base}/redirect`, { redirect: 'manual' }); return r.status + ' ' + r.headers.get('location')",
       "302 /hello"},
      {"not found is a response", "const r = await fetch(`${base}/nope`); return r.status + ' ' + r.ok", "404 false"},
      {"abort", "const c = new AbortController(); const p = fetch(`${base}/hang`, { signal: c.signal });"
                "setTimeout(() => c.abort(), 5); try { await p; return 'resolved'; } catch (e) { return e.name; }",
       "AbortError"},
      {"already aborted", "try { await fetch(`${base}/hello`, { signal: AbortSignal.abort() }); } catch (e) { return e.name; }",
       "AbortError"},
      {"event source", "const es = new EventSource(`${base}/events`); const got = [];"
                       "await new Promise((done) => {"
                       "  es.onmessage = (e) => got.push('message:' + e.data);"
                       "  es.addEventListener('custom', (e) => { got.push('custom:' + e.data.replace('\\n', '+') + ':' + e.lastEventId); es.close(); done(); });"
                       "}); return got.join() + ' ' + es.readyState",
       "message:a,custom:b+c:7 2"},
      {"connection refused", "try { await fetch('http://127.0.0.1:1/'); } catch (e) { return e.name; }", "TypeError"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::eval_async(*rt, c.code), c.expected) << c.name;
}

TEST(Fetch, HttpsWithTheClientsTrustedRoot) {
  testing::CertAndKey cert = testing::make_certificate();
  TestHttpServer server(&cert);
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  testing::eval(*rt, "globalThis.base = '" + server.base() + "'");
  std::string pem = cert.cert_pem;
  // The PEM text goes into a single-quoted JavaScript string, which cannot contain a raw line
  // break. Each newline becomes a backslash and an n, and the search goes on two characters later,
  // behind the replacement.
  for (std::size_t i = 0; (i = pem.find('\n', i)) != std::string::npos; i += 2) pem.replace(i, 1, "\\n");
  // Kept on globalThis because the next evaluation has a scope of its own and could not see a
  // local constant.
  testing::eval(*rt, "globalThis.client = Kelp.createHttpClient({ caCerts: ['" + pem + "'] })");
  EXPECT_EQ(testing::eval_async(*rt, "const r = await fetch(`${base}/hello`, { client }); return r.status + ' ' + await r.text()"),
            "200 hello");
  // Without the root the certificate is not trusted.
  EXPECT_EQ(testing::eval_async(*rt, "try { await fetch(`${base}/hello`); return 'trusted'; } catch (e) { return e.name; }"),
            "TypeError");
}

}  // namespace
}  // namespace kelp::runtime
