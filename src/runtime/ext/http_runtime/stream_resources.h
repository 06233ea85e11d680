// Connected streams as the network layer puts them in the resource table,
// and the HTTP connection a stream becomes once HTTP is served on it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "runtime/core/resource_table.h"

namespace kelp::runtime::ext {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsSocket = boost::asio::ssl::stream<TcpSocket>;

// A stream split into a read half and a write half, each holding the stream
// it was split from.
template <class Socket>
class SplitStream {
 public:
  SplitStream(std::shared_ptr<Socket> read_half, std::shared_ptr<Socket> write_half)
      : read_half_(std::move(read_half)), write_half_(std::move(write_half)) {}
  explicit SplitStream(std::shared_ptr<Socket> stream) : read_half_(stream), write_half_(std::move(stream)) {}

  // The one stream both halves belong to; none when they come from
  // different streams.
  std::shared_ptr<Socket> reunite() const { return read_half_ == write_half_ ? read_half_ : nullptr; }

 private:
  std::shared_ptr<Socket> read_half_;
  std::shared_ptr<Socket> write_half_;
};

class TcpStreamResource final : public Resource, public SplitStream<TcpSocket> {
 public:
  using SplitStream::SplitStream;
  std::string name() const override { return "tcpStream"; }
};

class TlsStreamResource final : public Resource, public SplitStream<TlsSocket> {
 public:
  using SplitStream::SplitStream;
  std::string name() const override { return "tlsStream"; }
};

using ConnectionStream = std::variant<std::shared_ptr<TcpSocket>, std::shared_ptr<TlsSocket>>;

// An HTTP server connection on a page's own stream: the stream, its local
// address and "http" or "https".
class HttpConnResource final : public Resource {
 public:
  HttpConnResource(ConnectionStream stream, boost::asio::ip::tcp::endpoint local_address, std::string scheme)
      : stream_(std::move(stream)), local_address_(std::move(local_address)), scheme_(std::move(scheme)) {}
  std::string name() const override { return "httpConn"; }

  const ConnectionStream& stream() const { return stream_; }
  const boost::asio::ip::tcp::endpoint& local_address() const { return local_address_; }
  const std::string& scheme() const { return scheme_; }

 private:
  ConnectionStream stream_;
  boost::asio::ip::tcp::endpoint local_address_;
  std::string scheme_;
};

}  // namespace kelp::runtime::ext
