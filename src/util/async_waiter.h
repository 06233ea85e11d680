// Building block of the hand-written async primitives (channel, one-shot,
// mutex): a parked completion handler.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace kelp::async::detail {

namespace asio = boost::asio;

template <class Signature>
class Waiter;

// A completion handler parked until an event (item, room, lock) arrives.
// It keeps its executor busy meanwhile, so an io_context with nothing else to
// do does not return from run() under a waiting coroutine.
template <class... Args>
class Waiter<void(Args...)> {
 public:
  template <class Handler>
  explicit Waiter(Handler&& handler)
      : executor_(asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked)),
        handler_(std::forward<Handler>(handler)) {}

  Waiter(Waiter&&) noexcept = default;
  // any_completion_handler's own move assignment recurses forever in Boost
  // 1.81 (it copies instead of moving), so containers must not reach it.
  Waiter& operator=(Waiter&& other) noexcept {
    executor_ = std::move(other.executor_);
    asio::any_completion_handler<void(Args...)> taken(std::move(other.handler_));
    handler_.swap(taken);
    return *this;
  }

  // Installs `on_cancel` (called with the cancellation type) into the
  // handler's cancellation slot, if one is connected. Call it while holding the
  // primitive's lock, before the waiter becomes visible to other threads.
  template <class F>
  void on_cancel(F&& f) {
    // The slot of the type-erased handler: it forwards from the original one.
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.template emplace<std::decay_t<F>>(std::forward<F>(f));
  }

  // Always posted, never run inline: callers complete waiters while holding
  // their own lock, and the handler may call straight back into them.
  void complete(Args... args) {
    asio::post(executor_, asio::append(std::move(handler_), std::move(args)...));
    executor_ = asio::any_io_executor();
  }

 private:
  asio::any_io_executor executor_;
  asio::any_completion_handler<void(Args...)> handler_;
};

}  // namespace kelp::async::detail
