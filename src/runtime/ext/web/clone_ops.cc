// Structured serialisation over V8's ValueSerializer: structuredClone,
// message ports and broadcast payloads.
#include <cstdlib>
#include <memory>
#include <vector>

#include "runtime/core/binding.h"
#include "runtime/ext/web/bytes.h"
#include "runtime/ext/web/platform_serializer.h"
#include "runtime/ext/web/web_ops.h"

namespace kelp::runtime::ext {
namespace {

// V8 throws plain Errors ("... could not be cloned."), which the JavaScript
// side turns into DataCloneError DOMExceptions.
struct FreeDeleter {
  // The buffer that Release hands over is not made with new, so it has to go back through
  // std::free.
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using SerializedBuffer = std::unique_ptr<std::uint8_t, FreeDeleter>;

struct Serialized {
  SerializedBuffer data;
  std::size_t size = 0;
};

// The position in `transfer` is the id written in place of a buffer's contents. deserialize_bytes
// numbers its list the same way, so both lists must have the same order.
Result<Serialized, OpError> serialize_value(OpCall& call, v8::Local<v8::Value> value,
                                            const std::vector<v8::Local<v8::ArrayBuffer>>& transfer) {
  PlatformSerializer platform(call.isolate(), call.context());
  auto& serializer = platform.get();
  serializer.WriteHeader();
  // Registered before the value is written; otherwise the serializer would copy the contents of
  // these buffers into the output.
  for (std::size_t i = 0; i < transfer.size(); ++i) {
    serializer.TransferArrayBuffer(static_cast<std::uint32_t>(i), transfer[i]);
  }
  bool ok = false;
  // Nothing comes back when JavaScript threw during the write, and that exception is passed on as
  // it is.
  if (!serializer.WriteValue(call.context(), value).To(&ok) || !ok) return Err(OpError::pending_exception());
  // Ownership of the memory moves from the serializer to the caller here.
  auto [data, size] = serializer.Release();
  return Serialized{SerializedBuffer(data), size};
}

// Reads from `data` without taking ownership, so the caller keeps the bytes alive until this
// returns.
Result<v8::Local<v8::Value>, OpError> deserialize_bytes(OpCall& call, const std::uint8_t* data, std::size_t size,
                                                        const std::vector<v8::Local<v8::ArrayBuffer>>& transferred) {
  PlatformDeserializer platform(call.isolate(), call.context(), data, size);
  auto& deserializer = platform.get();
  bool ok = false;
  if (!deserializer.ReadHeader(call.context()).To(&ok) || !ok) {
    // A script being terminated must keep unwinding, so this case is not replaced by a TypeError
    // about the data.
    if (call.isolate()->IsExecutionTerminating()) return Err(OpError::pending_exception());
    return Err(OpError::type_error("Invalid serialized data"));
  }
  // The ids must be known before the value is read, since the data refers to the buffers only by
  // number.
  for (std::size_t i = 0; i < transferred.size(); ++i) {
    deserializer.TransferArrayBuffer(static_cast<std::uint32_t>(i), transferred[i]);
  }
  v8::Local<v8::Value> out;
  if (!platform.read().ToLocal(&out)) return Err(OpError::pending_exception());
  return out;
}

// op_web_structured_clone(value, transferList) -> clone. The listed
// ArrayBuffers move into the clone and are detached.
OpResult structured_clone(OpCall& call) {
  // Works in three stages: check the whole transfer list, serialise, then move the buffers. A bad
  // list entry or an uncloneable value therefore fails before any buffer has been detached.
  auto* isolate = call.isolate();
  std::vector<v8::Local<v8::ArrayBuffer>> transfer;
  if (call.arg(1)->IsArray()) {
    auto list = call.arg(1).As<v8::Array>();
    for (std::uint32_t i = 0; i < list->Length(); ++i) {
      v8::Local<v8::Value> item;
      // Reading an element can run a getter, which may throw.
      if (!list->Get(call.context(), i).ToLocal(&item)) return Err(OpError::pending_exception());
      if (!item->IsArrayBuffer()) return Err(OpError::type_error("Only ArrayBuffers can be transferred"));
      auto buffer = item.As<v8::ArrayBuffer>();
      if (!buffer->IsDetachable()) {
        return Err(OpError::of_class("DataCloneError", "An ArrayBuffer cannot be transferred"));
      }
      transfer.push_back(buffer);
    }
  }
  auto serialized = serialize_value(call, call.arg(0), transfer);
  if (!serialized) return Err(serialized.error());
  std::vector<v8::Local<v8::ArrayBuffer>> moved;
  for (auto& buffer : transfer) {
    // The new buffer shares the backing store, so no bytes are copied. It must be created before
    // Detach, after which the old buffer no longer gives access to that memory.
    moved.push_back(v8::ArrayBuffer::New(isolate, buffer->GetBackingStore()));
    buffer->Detach();
  }
  return deserialize_bytes(call, serialized->data.get(), serialized->size, moved);
}

// op_web_serialize(value) -> Uint8Array
OpResult serialize(OpCall& call) {
  // With no transfer list, the contents of ArrayBuffers are copied into the output and the
  // originals stay usable.
  auto serialized = serialize_value(call, call.arg(0), {});
  if (!serialized) return Err(serialized.error());
  // The bytes are copied into memory owned by V8, and the serializer's buffer is freed on return.
  return op_value(
      new_uint8_array(call.isolate(), std::span<const std::uint8_t>(serialized->data.get(), serialized->size)));
}

// op_web_deserialize(bytes) -> value
OpResult deserialize(OpCall& call) {
  auto bytes = bytes_arg(call, 0);
  if (!bytes) return Err(bytes.error());
  // Copied: reading may run JavaScript that changes the source buffer.
  std::vector<std::uint8_t> copy(bytes->begin(), bytes->end());
  return deserialize_bytes(call, copy.data(), copy.size(), {});
}

// op_web_set_clone_hooks(write, revive, blanks)
OpResult set_hooks(OpCall& call) {
  // The types are checked first because the As casts below do not convert anything.
  if (!call.arg(0)->IsFunction() || !call.arg(1)->IsFunction() || !call.arg(2)->IsObject()) {
    return Err(OpError::type_error("The clone hooks must be two functions and an object"));
  }
  set_clone_hooks(call.context(), call.arg(0).As<v8::Function>(), call.arg(1).As<v8::Function>(),
                  call.arg(2).As<v8::Object>());
  return call.undefined();
}

// op_web_platform_object_base() -> a constructor to extend
OpResult platform_object_base(OpCall& call) {
  v8::Local<v8::Function> base;
  // An empty result means that V8 has an exception pending, which is passed on.
  if (!new_platform_object_base(call.context()).ToLocal(&base)) return Err(OpError::pending_exception());
  return v8::Local<v8::Value>(base);
}

}  // namespace

std::vector<OpDecl> clone_ops() {
  return {
      OpDecl::make_sync("op_web_structured_clone", structured_clone),
      OpDecl::make_sync("op_web_serialize", serialize),
      OpDecl::make_sync("op_web_deserialize", deserialize),
      OpDecl::make_sync("op_web_set_clone_hooks", set_hooks),
      OpDecl::make_sync("op_web_platform_object_base", platform_object_base),
  };
}

}  // namespace kelp::runtime::ext
