// Messages between a runtime and one of its web workers: values serialised
// with V8's ValueSerializer, carried between threads in mailboxes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <v8.h>

#include "runtime/core/op.h"

namespace kelp::runtime::ext {

// A serialised value and the contents of the ArrayBuffers it transferred
// (copied out, the sender's buffers detached).
struct SerializedMessage {
  std::vector<std::uint8_t> data;
  std::vector<std::vector<std::uint8_t>> buffers;
};

// Serialises `value`; `transfer` is undefined or an array of ArrayBuffers.
// A value that cannot be cloned leaves V8's exception pending.
Result<SerializedMessage, OpError> serialize_message(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                     v8::Local<v8::Value> value, v8::Local<v8::Value> transfer);
v8::MaybeLocal<v8::Value> deserialize_message(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                              const SerializedMessage& message);

struct Envelope {
  enum class Kind { Message, Error };
  Kind kind = Kind::Message;
  SerializedMessage message;  // Message
  std::string error_text;     // Error
};

// A one-reader queue of envelopes. The reader is either an async op waiting
// for the next envelope or a blocking call. A held mailbox keeps envelopes
// back until released; a closed one drops new envelopes and answers
// "nothing" once drained.
class Mailbox {
 public:
  // Turns the next envelope (none: closed and drained) into the op's value.
  using Deliver = std::function<OpProducer(std::optional<Envelope>)>;

  explicit Mailbox(bool held = false) : held_(held) {}

  void push(Envelope envelope);
  void close();
  void release();
  // Settles `op` with the next envelope now or when one arrives.
  void receive(PendingOp op, Deliver deliver);
  // Blocks until an envelope is available, the mailbox is closed and
  // drained (none), or `limit` passes (none).
  std::optional<Envelope> wait_pop(std::chrono::milliseconds limit);

 private:
  // Hands a deliverable envelope to the waiting op; call without the lock.
  void pump();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Envelope> items_;
  std::optional<PendingOp> waiter_;
  Deliver deliver_;
  bool held_;
  bool closed_ = false;
};

}  // namespace kelp::runtime::ext
