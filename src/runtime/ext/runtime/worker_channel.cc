/*
 * Turns JavaScript values into plain bytes that can leave their isolate, rebuilds them in another
 * one, and passes them between threads through a queue. Mailbox state changes under the mutex;
 * pump then pairs the front envelope with the waiting op, whichever of the two came last. wait_pop
 * drains the same queue by blocking on the condition variable, so a step that makes an envelope
 * available has to both notify and pump.
 */
#include "runtime/ext/runtime/worker_channel.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/ext/web/platform_serializer.h"

namespace kelp::runtime::ext {

Result<SerializedMessage, OpError> serialize_message(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                     v8::Local<v8::Value> value, v8::Local<v8::Value> transfer) {
  std::vector<v8::Local<v8::ArrayBuffer>> buffers;
  if (transfer->IsArray()) {
    auto list = transfer.As<v8::Array>();
    for (std::uint32_t i = 0; i < list->Length(); ++i) {
      v8::Local<v8::Value> item;
      if (!list->Get(context, i).ToLocal(&item)) return Err(OpError::pending_exception());
      if (!item->IsArrayBuffer())
        return Err(OpError::of_class("DataCloneError", "Only ArrayBuffers can be transferred to a worker"));
      auto buffer = item.As<v8::ArrayBuffer>();
      if (!buffer->IsDetachable())
        return Err(OpError::of_class("DataCloneError", "An ArrayBuffer cannot be transferred"));
      // A repeat has to be refused before anything is detached: for [a, a] the last loop would
      // copy and detach a, then copy it again with length 0.
      for (auto& seen : buffers)
        if (seen == buffer) return Err(OpError::of_class("DataCloneError", "An ArrayBuffer is transferred twice"));
      buffers.push_back(buffer);
    }
  } else if (!transfer->IsNullOrUndefined()) {
    return Err(OpError::type_error("The transfer list must be an array"));
  }

  PlatformSerializer platform(isolate, context);
  auto& serializer = platform.get();
  serializer.WriteHeader();
  // The index is the buffer's transfer id, and deserialize_message registers the copies under the
  // same numbers. Registering before WriteValue makes the serialiser write a reference in place of
  // the contents.
  for (std::size_t i = 0; i < buffers.size(); ++i)
    serializer.TransferArrayBuffer(static_cast<std::uint32_t>(i), buffers[i]);
  bool ok = false;
  // No buffer has been detached by the code here yet, so a value that cannot be cloned does not
  // cost the sender its buffers.
  if (!serializer.WriteValue(context, value).To(&ok) || !ok) return Err(OpError::pending_exception());
  auto [raw, size] = serializer.Release();
  SerializedMessage out;
  out.data.assign(raw, raw + size);
  std::free(raw);
  // Each isolate frees its own buffers, so the receiver gets a copy and the
  // sender's buffer is detached.
  for (auto& buffer : buffers) {
    auto* bytes = static_cast<const std::uint8_t*>(buffer->Data());
    out.buffers.emplace_back(bytes, bytes + buffer->ByteLength());
    buffer->Detach();
  }
  return out;
}

v8::MaybeLocal<v8::Value> deserialize_message(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                              const SerializedMessage& message) {
  PlatformDeserializer platform(isolate, context, message.data.data(), message.data.size());
  auto& deserializer = platform.get();
  bool ok = false;
  if (!deserializer.ReadHeader(context).To(&ok) || !ok) return {};
  for (std::size_t i = 0; i < message.buffers.size(); ++i) {
    const auto& bytes = message.buffers[i];
    auto buffer = v8::ArrayBuffer::New(isolate, bytes.size());
    if (!bytes.empty()) std::memcpy(buffer->Data(), bytes.data(), bytes.size());
    deserializer.TransferArrayBuffer(static_cast<std::uint32_t>(i), buffer);
  }
  return platform.read();
}

void Mailbox::push(Envelope envelope) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back(std::move(envelope));
  }
  ready_.notify_all();
  pump();
}

void Mailbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
  pump();
}

void Mailbox::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  ready_.notify_all();
  pump();
}

// There is one slot for a waiter, so a caller lets one receive settle before it starts the next.
void Mailbox::receive(PendingOp op, Deliver deliver) {
  {
    std::lock_guard lock(mutex_);
    waiter_.emplace(std::move(op));
    deliver_ = std::move(deliver);
  }
  pump();
}

// Settles at most one op per call: with items [A, B] and a waiter, A goes out and B stays until
// the next receive. The op, envelope and callback are moved out under the lock but used after it,
// since settling may lead back into this mailbox and the mutex is not recursive.
void Mailbox::pump() {
  std::optional<PendingOp> op;
  std::optional<Envelope> item;
  Deliver deliver;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_) return;
    // A held mailbox that closes answers "nothing" at once.
    if (held_ && !closed_) return;
    if (items_.empty() && !closed_) return;
    // A closed mailbox that is drained or still held yields no item, and deliver then gets an
    // empty optional.
    if (!held_ && !items_.empty()) {
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    op.emplace(std::move(*waiter_));
    waiter_.reset();
    deliver = std::move(deliver_);
    deliver_ = nullptr;
  }
  op->settle(deliver(std::move(item)));
}

std::optional<Envelope> Mailbox::wait_pop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, limit, [&] { return !held_ && (!items_.empty() || closed_); });
  if (held_ || items_.empty()) return std::nullopt;
  Envelope out = std::move(items_.front());
  items_.pop_front();
  return out;
}

}  // namespace kelp::runtime::ext
