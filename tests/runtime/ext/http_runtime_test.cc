// op_http_start: which resources become HTTP connections, and what the
// resource table looks like after each outcome.
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include "runtime/ext/http_runtime/http_runtime_extension.h"
#include "runtime/ext/http_runtime/stream_resources.h"
#include "runtime/runtime_test_support.h"

namespace kelp::runtime::ext {
namespace {

using boost::asio::ip::tcp;
using testing::eval;

// Carries its own resource type, so its id is present in the table yet names neither a TCP nor a
// TLS stream. op_http_start must answer such an id just as it answers one that was never handed
// out.
class Listener final : public Resource {
 public:
  std::string name() const override { return "tcpListener"; }
};

class HttpStart : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = testing::make_runtime({kelp_extension(), http_runtime_extension()});
    ASSERT_TRUE(rt_);
  }
  // The server end of a fresh loopback connection.
  std::shared_ptr<TcpSocket> accepted() {
    // Everything runs on one thread: the blocking connect() returns once the kernel has queued the
    // connection on the listening socket, so accept() can follow it. Port 0 asks the system for a
    // free port, which local_endpoint() then reports.
    auto& io = rt_->io_context();
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // The client end is kept until the fixture dies; dropping it here would close the connection
    // under the test.
    clients_.emplace_back(io);
    clients_.back().connect(acceptor.local_endpoint());
    auto server = std::make_shared<TcpSocket>(io);
    acceptor.accept(*server);
    return server;
  }
  // "<new rid>" or "<error class>: <message>".
  std::string start(const std::string& arg) {
    // `arg` is pasted in as JavaScript source, so a test chooses the type as well as the value: 5,
    // 5n or '5'.
    return eval(*rt_,
                "try { String(Kelp.core.ops.op_http_start(" + arg + ")) } catch (e) { `${e.name}: ${e.message}` }");
  }
  std::shared_ptr<HttpConnResource> connection(const std::string& rid) {
    // std::stoul throws on an error text from start(), so a refused start ends the test here; null
    // means the id names no HttpConnResource.
    auto r = rt_->resources().get<HttpConnResource>(static_cast<ResourceId>(std::stoul(rid)));
    return r ? r.value() : nullptr;
  }

  std::unique_ptr<Runtime> rt_;
  // Declared after rt_ and so destroyed before it, because these sockets use the runtime's
  // io_context.
  std::vector<TcpSocket> clients_;
};

TEST_F(HttpStart, TcpAndTlsStreamsBecomeConnections) {
  auto tcp_socket = accepted();
  auto port = tcp_socket->local_endpoint().port();
  // The table is the sole owner of this TcpStreamResource. The test still shares the socket inside
  // it, which does not count as busy.
  ResourceId tcp_rid = rt_->resources().add(std::make_shared<TcpStreamResource>(tcp_socket));
  std::string conn = start(std::to_string(tcp_rid));
  auto http = connection(conn);
  ASSERT_TRUE(http) << conn;
  EXPECT_EQ(http->name(), "httpConn");
  EXPECT_EQ(http->scheme(), "http");
  EXPECT_EQ(http->local_address().port(), port);
  EXPECT_FALSE(rt_->resources().has(tcp_rid));

  boost::asio::ssl::context tls_context(boost::asio::ssl::context::tls_server);
  // The accepted socket is moved into the TLS stream and no handshake is run, so starting does not
  // depend on one.
  auto tls_socket = std::make_shared<TlsSocket>(std::move(*accepted()), tls_context);
  ResourceId tls_rid = rt_->resources().add(std::make_shared<TlsStreamResource>(tls_socket));
  // The "n" suffix makes the id a BigInt literal, so both number forms are covered.
  auto https = connection(start(std::to_string(tls_rid) + "n"));
  ASSERT_TRUE(https);
  EXPECT_EQ(https->scheme(), "https");
  EXPECT_FALSE(rt_->resources().has(tls_rid));
}

TEST_F(HttpStart, FailuresLeaveTheTableAsItWas) {
  auto busy = std::make_shared<TcpStreamResource>(accepted());
  ResourceId busy_rid = rt_->resources().add(busy);  // `busy` is the other holder
  // Holds a null socket, so the Busy answer has to come from the ownership check before the socket
  // is used.
  auto busy_tls = std::make_shared<TlsStreamResource>(std::shared_ptr<TlsSocket>());
  ResourceId busy_tls_rid = rt_->resources().add(busy_tls);
  // Two separate connections pose as the read and write halves of one stream.
  ResourceId split_rid = rt_->resources().add(std::make_shared<TcpStreamResource>(accepted(), accepted()));
  // This socket was never opened and has no descriptor, hence errno 9.
  ResourceId closed_rid =
      rt_->resources().add(std::make_shared<TcpStreamResource>(std::make_shared<TcpSocket>(rt_->io_context())));
  ResourceId listener_rid = rt_->resources().add(std::make_shared<Listener>());

  struct Case {
    std::string arg;
    std::string expected;
  };
  // -1 is a valid i32 and fails only at the lookup, while the string '1' is refused at conversion.
  const Case cases[] = {
      {std::to_string(busy_rid), "Busy: TCP stream is currently in use"},
      {std::to_string(busy_tls_rid), "Busy: TLS stream is currently in use"},
      {std::to_string(split_rid), "Error: tried to reunite halves that are not from the same socket"},
      {std::to_string(closed_rid), "Error: Bad file descriptor (os error 9)"},
      {std::to_string(listener_rid), "BadResource: Bad resource ID"},
      {"999", "BadResource: Bad resource ID"},
      {"-1", "BadResource: Bad resource ID"},
      {"'1'", "TypeError: expected i32"},
  };
  // Taken after the setup adds, so an equal count after the loop shows that the refused starts
  // left no net change.
  std::size_t size = rt_->resources().size();
  for (const auto& c : cases) EXPECT_EQ(start(c.arg), c.expected) << c.arg;
  EXPECT_EQ(rt_->resources().size(), size);
  EXPECT_TRUE(rt_->resources().has(busy_rid));

  // Once the other holder lets go, the same id starts.
  busy.reset();
  EXPECT_TRUE(connection(start(std::to_string(busy_rid))));
}

}  // namespace
}  // namespace kelp::runtime::ext
