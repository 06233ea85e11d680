// First-come-first-served mutex for coroutines. Waiting for it occupies no
// thread, and a wait can be cancelled (a timeout, a cancellation slot), which
// withdraws it from the queue without taking the lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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

class AsyncMutex {
  struct State;

 public:
  // Holds the lock until destroyed or unlock() is called. Empty when the
  // lock was not obtained.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }

    explicit operator bool() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  using LockSignature = void(error_code, Guard);

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completion signature void(error_code, Guard); operation_aborted (with an
  // empty guard) when the wait was cancelled.
  template <class Token = asio::use_awaitable_t<>>
  auto async_lock(Token&& token = {}) {
    return asio::async_initiate<Token, LockSignature>(Initiate{state_}, token);
  }

  // Cancellation surfaces as system_error(operation_aborted).
  asio::awaitable<Guard> lock() { return lock_state(state_); }

  // The lock if it is free and nobody waits for it; an empty guard otherwise.
  Guard try_lock();

 private:
  struct Pending {
    std::uint64_t id;
    detail::Waiter<LockSignature> waiter;
  };

  struct State {
    std::mutex mutex;
    bool locked = false;
    std::deque<Pending> waiters;
    std::uint64_t next_id = 0;
  };

  static asio::awaitable<Guard> lock_state(std::shared_ptr<State> state);
  static void cancel_wait(const std::weak_ptr<State>& weak, std::uint64_t id);

  struct Initiate {
    std::shared_ptr<State> state;

    template <class Handler>
    void operator()(Handler&& handler) const {
      std::lock_guard lock(state->mutex);
      if (!state->locked) {
        state->locked = true;
        detail::Waiter<LockSignature>(std::forward<Handler>(handler))
            .complete(error_code(), Guard(state));
        return;
      }
      const std::uint64_t id = state->next_id++;
      detail::Waiter<LockSignature> waiter(std::forward<Handler>(handler));
      waiter.on_cancel([weak = std::weak_ptr<State>(state), id](asio::cancellation_type_t) {
        cancel_wait(weak, id);
      });
      state->waiters.push_back(Pending{id, std::move(waiter)});
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace kelp::async
