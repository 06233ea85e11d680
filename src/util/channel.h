// Bounded many-producer, single-consumer channel for coroutines on any
// executor (and a plain thread on the receiving side).
//
// - Senders are copyable; the channel closes when the last copy is gone, and
//   the receiver still gets every item queued before that.
// - Sending waits (asynchronously) while `capacity` items are queued; waiting
//   senders are served in arrival order.
// - Once the receiver is gone, sends fail and queued items are destroyed.
//
// Completion codes of the token-based operations: success; asio eof (closed
// and drained, receive only); broken_pipe (receiver gone, send only);
// operation_aborted (the wait was cancelled; nothing was sent or taken).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  using SendSignature = void(error_code);
  using ReceiveSignature = void(error_code, std::optional<T>);

  struct PendingSend {
    std::uint64_t id;
    T value;
    Waiter<SendSignature> waiter;
  };
  struct PendingReceive {
    std::uint64_t id;
    Waiter<ReceiveSignature> waiter;
  };

  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  bool closed_locked() const { return senders == 0 && items.empty() && pending_sends.empty(); }

  // Takes the next item, moving the first waiting sender's item into the
  // freed room.
  std::optional<T> take_locked() {
    if (items.empty()) return std::nullopt;
    std::optional<T> item(std::move(items.front()));
    items.pop_front();
    if (!pending_sends.empty()) {
      PendingSend next = std::move(pending_sends.front());
      pending_sends.pop_front();
      items.push_back(std::move(next.value));
      next.waiter.complete(error_code());
    }
    send_room.notify_all();
    return item;
  }

  // Ends a parked receive once there is an item or the channel has closed.
  void wake_receiver_locked() {
    if (!pending_receive) return;
    if (!items.empty()) {
      auto item = take_locked();
      complete_receive_locked(error_code(), std::move(item));
    } else if (closed_locked()) {
      complete_receive_locked(asio::error::eof, std::nullopt);
    }
  }

  void complete_receive_locked(error_code ec, std::optional<T> item) {
    PendingReceive r = std::move(*pending_receive);
    pending_receive.reset();
    r.waiter.complete(ec, std::move(item));
  }

  std::mutex mutex;
  std::condition_variable item_ready;  // for blocking receives
  std::condition_variable send_room;
  const std::size_t capacity;
  std::deque<T> items;
  std::deque<PendingSend> pending_sends;
  std::optional<PendingReceive> pending_receive;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::uint64_t next_id = 0;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { acquire(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    Sender copy(other);
    swap(copy);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    Sender moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Sender() { release(); }

  // Completion signature void(error_code). The item is destroyed when the
  // send fails or is cancelled.
  template <class Token = asio::use_awaitable_t<>>
  auto async_send(T item, Token&& token = {}) const {
    return asio::async_initiate<Token, void(error_code)>(Initiate{state_}, token, std::move(item));
  }

  // True when the item was queued, false when the receiver is gone.
  // Cancellation surfaces as system_error(operation_aborted), as in asio.
  asio::awaitable<bool> send(T item) const { return send_with(*this, std::move(item)); }

  // Queues the item if there is room now and nobody waits for room; never
  // waits. Sent moves the item out; otherwise it is left as it was.
  // `taken`, if given, tells whether a waiting receive took the item at once.
  enum class TrySend { Sent, Full, Closed };
  TrySend try_send(T& item, bool* taken = nullptr) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return TrySend::Closed;
    if (!state_->pending_sends.empty() || state_->items.size() >= state_->capacity) return TrySend::Full;
    if (taken) *taken = state_->items.empty() && state_->pending_receive.has_value();
    state_->items.push_back(std::move(item));
    state_->wake_receiver_locked();
    state_->item_ready.notify_one();
    return TrySend::Sent;
  }

  // Takes back the first queued item that `matches`, if the receiver has
  // not taken it yet; a waiting sender's item moves into the freed room.
  template <class Pred>
  std::optional<T> withdraw_if(Pred matches) const {
    std::lock_guard lock(state_->mutex);
    auto& items = state_->items;
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (!matches(*it)) continue;
      std::optional<T> item(std::move(*it));
      items.erase(it);
      if (!state_->pending_sends.empty()) {
        auto next = std::move(state_->pending_sends.front());
        state_->pending_sends.pop_front();
        items.push_back(std::move(next.value));
        next.waiter.complete(error_code());
      }
      state_->send_room.notify_all();
      return item;  // destroyed by the caller, outside the lock
    }
    return std::nullopt;
  }

  // True once the receiver is gone.
  bool is_closed() const { return closed(*state_); }

  // is_closed for whoever must not keep the channel open by holding a sender.
  std::function<bool()> closed_probe() const {
    return [weak = std::weak_ptr<State>(state_)] {
      auto state = weak.lock();
      return !state || closed(*state);
    };
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  using State = detail::ChannelState<T>;

  static bool closed(State& state) {
    std::lock_guard lock(state.mutex);
    return !state.receiver_alive;
  }

  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { acquire(); }

  void swap(Sender& other) noexcept { state_.swap(other.state_); }

  void acquire() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->wake_receiver_locked();
      state_->item_ready.notify_all();
    }
  }

  // Holds its own sender copy so the channel stays open while it waits.
  static asio::awaitable<bool> send_with(Sender self, T item) {
    auto [ec] = co_await self.async_send(std::move(item), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return !ec;
  }

  struct Initiate {
    std::shared_ptr<State> state;

    template <class Handler>
    void operator()(Handler&& handler, T item) const {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_alive) {
        detail::Waiter<void(error_code)>(std::forward<Handler>(handler))
            .complete(asio::error::broken_pipe);
        return;
      }
      if (state->pending_sends.empty() && state->items.size() < state->capacity) {
        state->items.push_back(std::move(item));
        state->wake_receiver_locked();
        state->item_ready.notify_one();
        detail::Waiter<void(error_code)>(std::forward<Handler>(handler)).complete(error_code());
        return;
      }
      const std::uint64_t id = state->next_id++;
      std::weak_ptr<State> weak = state;
      detail::Waiter<void(error_code)> waiter(std::forward<Handler>(handler));
      waiter.on_cancel([weak, id](asio::cancellation_type_t) {
        auto s = weak.lock();
        if (!s) return;
        std::unique_lock lock(s->mutex);
        for (auto it = s->pending_sends.begin(); it != s->pending_sends.end(); ++it) {
          if (it->id != id) continue;
          typename State::PendingSend withdrawn = std::move(*it);
          s->pending_sends.erase(it);
          withdrawn.waiter.complete(asio::error::operation_aborted);
          s->wake_receiver_locked();  // may have been the last thing keeping it open
          s->item_ready.notify_all();
          lock.unlock();
          return;  // the withdrawn item is destroyed outside the lock
        }
      });
      state->pending_sends.push_back(typename State::PendingSend{id, std::move(item), std::move(waiter)});
    }
  };

  std::shared_ptr<State> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver moved(std::move(other));
    state_.swap(moved.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { shut(); }

  // Completion signature void(error_code, std::optional<T>): an item, or eof
  // once every sender is gone and the queue is drained.
  template <class Token = asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code, std::optional<T>)>(Initiate{state_}, token);
  }

  // The next item, or nothing once closed and drained. Cancellation surfaces
  // as system_error(operation_aborted).
  asio::awaitable<std::optional<T>> receive() { return receive_from(state_); }

  // Blocks the calling thread; for threads that run no event loop.
  std::optional<T> receive_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->item_ready.wait(lock, [&] { return !state_->items.empty() || state_->closed_locked(); });
    return state_->take_locked();
  }

  // An item if one is queued now.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return state_->take_locked();
  }

  // True once every sender is gone and nothing is left to receive.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed_locked();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  using State = detail::ChannelState<T>;

  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void shut() {
    if (!state_) return;
    std::deque<T> dropped;
    std::deque<typename State::PendingSend> refused;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      refused.swap(state_->pending_sends);
      for (auto& p : refused) p.waiter.complete(asio::error::broken_pipe);
      if (state_->pending_receive) {
        state_->complete_receive_locked(asio::error::operation_aborted, std::nullopt);
      }
    }
    // Items die outside the lock: their destructors may touch other channels.
  }

  static asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<State> state) {
    // A named initiation: GCC 12 destroys an aggregate temporary inside a
    // co_await expression twice.
    auto token = asio::as_tuple(asio::use_awaitable);
    Initiate init{std::move(state)};
    auto [ec, item] = co_await asio::async_initiate<decltype(token), void(error_code, std::optional<T>)>(
        std::move(init), token);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return std::move(item);
  }

  struct Initiate {
    std::shared_ptr<State> state;

    template <class Handler>
    void operator()(Handler&& handler) const {
      using Sig = void(error_code, std::optional<T>);
      std::lock_guard lock(state->mutex);
      if (auto item = state->take_locked()) {
        detail::Waiter<Sig>(std::forward<Handler>(handler)).complete(error_code(), std::move(item));
        return;
      }
      if (state->closed_locked() || !state->receiver_alive || state->pending_receive) {
        // A second concurrent receive on the single receiver is a misuse.
        detail::Waiter<Sig>(std::forward<Handler>(handler)).complete(asio::error::eof, std::nullopt);
        return;
      }
      const std::uint64_t id = state->next_id++;
      std::weak_ptr<State> weak = state;
      detail::Waiter<Sig> waiter(std::forward<Handler>(handler));
      waiter.on_cancel([weak, id](asio::cancellation_type_t) {
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard lock(s->mutex);
        if (s->pending_receive && s->pending_receive->id == id) {
          s->complete_receive_locked(asio::error::operation_aborted, std::nullopt);
        }
      });
      state->pending_receive.emplace(typename State::PendingReceive{id, std::move(waiter)});
    }
  };

  std::shared_ptr<State> state_;
};

// A new channel holding at most `capacity` (at least 1) queued items.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kelp::async
