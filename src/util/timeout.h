// Races an operation against a deadline.
//
// The operation's result wins whenever it is there, even if the deadline was
// seen first. Otherwise, once the deadline passes, the operation is
// cancelled: waits it is parked in (a mutex, room in a channel, a reply) are
// withdrawn and it unwinds, and the caller gets "timed out" (nullopt) to word
// as it likes. Work that already reached another thread is not undone: the
// limit stops the waiting, not the work.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kelp::async {

namespace asio = boost::asio;

namespace detail {

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}

}  // namespace detail

// The operation's value, or nullopt when `limit` ran out first. Exceptions
// the operation throws before the deadline propagate; cancellation of the
// calling coroutine propagates as system_error(operation_aborted).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  using Clock = asio::steady_timer::clock_type;
  // The operation, the timer and the cancellation between them share one
  // strand, so cancelling never runs alongside the operation's own steps.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::steady_timer timer(strand);
  // Limits beyond the clock's range mean no deadline (asio saturates there).
  const auto max_limit = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max());
  if (limit >= max_limit) {
    timer.expires_at(Clock::time_point::max());
  } else {
    timer.expires_after(limit);
  }

  auto result = std::make_shared<std::optional<T>>();
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(strand, detail::store_result(std::move(op), result), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  if (result->has_value()) co_return std::move(*result);
  if (order[0] == 0) std::rethrow_exception(op_error);  // failed before the deadline
  if (timer_error) throw boost::system::system_error(timer_error);  // we were cancelled
  co_return std::nullopt;
}

}  // namespace kelp::async
