/*
 * Passes messages between subscribers that share a name, leaving out the sender. A message goes to
 * the subscriber's waiting receiver or, without one, into its queue, which receive empties before
 * it waits again. Receivers are collected under the mutex and called after its release.
 */
#include "runtime/ext/broadcast_channel/broadcast_channel_hub.h"

#include <utility>

namespace kelp::runtime::ext {

std::uint64_t BroadcastChannelHub::subscribe(std::string name) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  subscribers_.emplace(id, Subscriber{std::move(name), {}, nullptr});
  return id;
}

void BroadcastChannelHub::unsubscribe(std::uint64_t id) {
  Receiver waiting;
  {
    std::lock_guard lock(mutex_);
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    waiting = std::move(it->second.waiting);
    subscribers_.erase(it);
  }
  // Receivers run outside the lock: they may post or subscribe themselves.
  if (waiting) waiting(std::nullopt);
}

void BroadcastChannelHub::post(std::uint64_t from, const Message& message) {
  std::vector<Receiver> ready;
  {
    std::lock_guard lock(mutex_);
    auto sender = subscribers_.find(from);
    if (sender == subscribers_.end()) return;
    for (auto& [id, sub] : subscribers_) {
      if (id == from || sub.name != sender->second.name) continue;
      if (sub.waiting) {
        ready.push_back(std::move(sub.waiting));
        // A moved-from std::function has an unspecified state; the explicit null makes the next
        // post queue its message.
        sub.waiting = nullptr;
        continue;
      }
      // The oldest message gives way: at capacity 3, posting 4 onto 1, 2, 3 leaves 2, 3, 4.
      if (sub.queue.size() >= capacity_) sub.queue.pop_front();
      sub.queue.push_back(message);
    }
  }
  for (auto& r : ready) r(message);
}

void BroadcastChannelHub::receive(std::uint64_t id, Receiver receiver) {
  std::optional<Message> next;
  Receiver replaced;
  {
    std::lock_guard lock(mutex_);
    auto it = subscribers_.find(id);
    if (it != subscribers_.end()) {
      auto& sub = it->second;
      if (sub.queue.empty()) {
        // One receiver waits per subscriber; an earlier one is ended with nullopt.
        replaced = std::move(sub.waiting);
        sub.waiting = std::move(receiver);
        receiver = nullptr;
      } else {
        next.emplace(std::move(sub.queue.front()));
        sub.queue.pop_front();
      }
    }
  }
  if (replaced) replaced(std::nullopt);
  // Still set if a message was queued or the id is unknown; an unknown id yields nullopt at once.
  if (receiver) receiver(std::move(next));
}

}  // namespace kelp::runtime::ext
