// In-process BroadcastChannel: named channels shared by every runtime that
// holds the same hub (a runtime instance and its workers). A message posted
// by one subscriber goes to every other subscriber of the name, in any of
// those runtimes. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelp::runtime::ext {

class BroadcastChannelHub {
 public:
  using Message = std::vector<std::uint8_t>;  // a V8-serialised value
  // Called once: with the next message, or with nothing once unsubscribed.
  using Receiver = std::function<void(std::optional<Message>)>;

  // At most `capacity` messages wait per subscriber; a subscriber that falls
  // further behind loses the oldest.
  explicit BroadcastChannelHub(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BroadcastChannelHub(const BroadcastChannelHub&) = delete;
  BroadcastChannelHub& operator=(const BroadcastChannelHub&) = delete;

  std::size_t capacity() const { return capacity_; }

  std::uint64_t subscribe(std::string name);
  // Drops the waiting messages and answers a pending receive with nothing.
  void unsubscribe(std::uint64_t id);
  // To every subscriber of the sender's name but the sender; an unknown
  // sender posts nothing.
  void post(std::uint64_t from, const Message& message);
  // Calls `receiver` with the next message now or when one arrives; an
  // unknown subscriber gets nothing at once. A newer receive replaces a
  // pending one, which gets nothing.
  void receive(std::uint64_t id, Receiver receiver);

 private:
  struct Subscriber {
    std::string name;
    std::deque<Message> queue;
    Receiver waiting;
  };

  std::mutex mutex_;
  std::map<std::uint64_t, Subscriber> subscribers_;
  std::uint64_t next_id_ = 1;
  const std::size_t capacity_;
};

}  // namespace kelp::runtime::ext
