// One-shot reply: a single value from one sender to one receiver.
//
// Sending never waits. A sender destroyed without sending ends the receiver's
// wait with "no value" (asio eof), which callers turn into their own
// "failed to respond" error. A send to a receiver that is gone fails and the
// value is dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/async_waiter.h"

namespace kelp::async {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

template <class T>
struct OneShotState {
  using Signature = void(error_code, std::optional<T>);

  bool settled_locked() const { return value.has_value() || sender_gone; }

  void finish_locked() {
    settled.store(true, std::memory_order_release);
    ready.notify_all();
    if (!waiter) return;
    Waiter<Signature> w = std::move(*waiter);
    waiter.reset();
    if (value) {
      std::optional<T> v = std::move(value);
      value.reset();
      w.complete(error_code(), std::move(v));
    } else {
      w.complete(asio::error::eof, std::nullopt);
    }
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<bool> settled{false};
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::optional<Waiter<Signature>> waiter;
  std::uint64_t waiter_id = 0;
};

}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    OneShotSender moved(std::move(other));
    state_.swap(moved.state_);
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Delivers the value; false when the receiver is gone (the value is
  // dropped). The sender is spent afterwards.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) {
      lock.unlock();
      return false;
    }
    state->value.emplace(std::move(value));
    state->finish_locked();
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();

  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    state_->finish_locked();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    OneShotReceiver moved(std::move(other));
    state_.swap(moved.state_);
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // Completion signature void(error_code, std::optional<T>): the value, or
  // eof when the sender went away without sending.
  template <class Token = asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return asio::async_initiate<Token, Signature>(Initiate{state_}, token);
  }

  // The value, or nothing when the sender went away without sending.
  // Cancellation surfaces as system_error(operation_aborted).
  asio::awaitable<std::optional<T>> receive() { return receive_from(state_); }

  // The value if it has arrived; never waits. A caller about to park can
  // take a reply that is already there without a trip through its scheduler.
  std::optional<T> try_receive() {
    if (!state_->settled.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    std::optional<T> v = std::move(state_->value);
    state_->value.reset();
    return v;
  }

  // True once the value arrived or the sender is gone; lock-free, for
  // polling.
  bool settled() const { return state_->settled.load(std::memory_order_acquire); }

  // Blocks the calling thread until the value arrives or the sender is gone.
  std::optional<T> receive_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->settled_locked(); });
    std::optional<T> v = std::move(state_->value);
    state_->value.reset();
    return v;
  }

 private:
  using State = detail::OneShotState<T>;
  using Signature = typename State::Signature;

  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();

  explicit OneShotReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

  void drop() {
    if (!state_) return;
    std::optional<T> unread;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    unread.swap(state_->value);
    // `unread` is declared first, so it dies after the lock is released.
  }

  static asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<State> state) {
    // A named initiation: GCC 12 destroys an aggregate temporary inside a
    // co_await expression twice.
    auto token = asio::as_tuple(asio::use_awaitable);
    Initiate init{std::move(state)};
    auto [ec, value] = co_await asio::async_initiate<decltype(token), Signature>(std::move(init), token);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return std::move(value);
  }

  struct Initiate {
    std::shared_ptr<State> state;

    template <class Handler>
    void operator()(Handler&& handler) const {
      std::lock_guard lock(state->mutex);
      if (state->waiter) {
        // A second concurrent wait on the one receiver is a misuse.
        detail::Waiter<Signature>(std::forward<Handler>(handler))
            .complete(asio::error::eof, std::nullopt);
        return;
      }
      const std::uint64_t id = ++state->waiter_id;
      std::weak_ptr<State> weak = state;
      detail::Waiter<Signature> waiter(std::forward<Handler>(handler));
      waiter.on_cancel([weak, id](asio::cancellation_type_t) {
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard lock(s->mutex);
        if (!s->waiter || s->waiter_id != id) return;
        detail::Waiter<Signature> w = std::move(*s->waiter);
        s->waiter.reset();
        w.complete(asio::error::operation_aborted, std::nullopt);
      });
      state->waiter.emplace(std::move(waiter));
      if (state->settled_locked()) state->finish_locked();
    }
  };

  std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace kelp::async
