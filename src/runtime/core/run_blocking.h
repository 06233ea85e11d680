// Implementation of run_blocking; included by runtime.h.
#pragma once

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>

namespace kelp::runtime {

// Spawns the task on the runtime's io_context and steps that context until the task ends, then
// returns its value or rethrows its exception.
template <class T>
T run_blocking(Runtime& runtime, boost::asio::awaitable<T> task) {
  auto& io = runtime.io_context();
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  auto wrapper = [](boost::asio::awaitable<T> t, std::optional<T>& slot) -> boost::asio::awaitable<void> {
    slot.emplace(co_await std::move(t));
  };
  boost::asio::co_spawn(io, wrapper(std::move(task), out), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) {
    // run_one returns 0 when the context has stopped; restart undoes that so the wait goes on.
    if (io.run_one() == 0) io.restart();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace kelp::runtime
