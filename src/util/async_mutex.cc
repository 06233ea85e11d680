/*
 * Moves ownership of an asynchronous lock between guards through one shared state: a flag and a
 * queue of waiters, both guarded by a briefly held std::mutex. A guard that is released passes the
 * lock to the front waiter, and the flag drops only when the queue is empty. A cancelled wait
 * leaves the queue with an empty guard.
 */
#include "util/async_mutex.h"

namespace kelp::async {

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Releases the lock held so far; overwriting state_ alone would leave it locked for good.
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // Emptying the guard first makes a repeated unlock() a no-op.
  auto state = std::move(state_);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (state->waiters.empty()) {
    state->locked = false;
    return;
  }
  // Hand the lock straight to the longest waiter, so nobody can overtake it.
  Pending next = std::move(state->waiters.front());
  state->waiters.pop_front();
  next.waiter.complete(error_code(), Guard(state));
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return Guard();
  state_->locked = true;
  return Guard(state_);
}

// An id no longer queued means unlock() has already granted that waiter the lock, and the grant
// stands.
void AsyncMutex::cancel_wait(const std::weak_ptr<State>& weak, std::uint64_t id) {
  auto state = weak.lock();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
    if (it->id == id) {
      Pending withdrawn = std::move(*it);
      state->waiters.erase(it);
      withdrawn.waiter.complete(asio::error::operation_aborted, Guard());
      return;
    }
  }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock_state(std::shared_ptr<State> state) {
  // A named initiation: GCC 12 destroys an aggregate temporary inside a
  // co_await expression twice.
  auto token = asio::as_tuple(asio::use_awaitable);
  Initiate init{std::move(state)};
  auto [ec, guard] = co_await asio::async_initiate<decltype(token), LockSignature>(std::move(init), token);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return std::move(guard);
}

}  // namespace kelp::async
