// Drives one awaitable to completion on a test's io_context.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kelp::async::testing {

// Runs the context until idle and restarts it, so a test can run more;
// rethrows what `op` threw.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  io.restart();
  return done.get();
}

}  // namespace kelp::async::testing
