// The connection's socket as a handler that writes its own answer gets it;
// kept out of request.h so that route code does not compile Beast's stream.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>

namespace kelp::http {

struct TakenStream {
  boost::beast::tcp_stream& stream;
};

}  // namespace kelp::http
