// Byte views between V8 and C++ for ops.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include <v8.h>

#include "runtime/core/op.h"

namespace kelp::runtime::ext {

// The bytes of an ArrayBufferView or ArrayBuffer argument; valid during the
// op call. Fails with a TypeError for other values.
inline Result<std::span<const std::uint8_t>, OpError> bytes_arg(const OpCall& call, int i) {
  auto v = call.arg(i);
  if (v->IsArrayBufferView()) {
    auto view = v.As<v8::ArrayBufferView>();
    auto store = view->Buffer()->GetBackingStore();
    auto* base = static_cast<const std::uint8_t*>(store->Data());
    if (base == nullptr) return std::span<const std::uint8_t>();
    return std::span<const std::uint8_t>(base + view->ByteOffset(), view->ByteLength());
  }
  if (v->IsArrayBuffer()) {
    auto store = v.As<v8::ArrayBuffer>()->GetBackingStore();
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(store->Data()), store->ByteLength());
  }
  return Err(OpError::type_error("expected an ArrayBuffer or ArrayBufferView"));
}

// A new Uint8Array holding a copy of `bytes`.
inline v8::Local<v8::Uint8Array> new_uint8_array(v8::Isolate* isolate, std::span<const std::uint8_t> bytes) {
  auto buffer = v8::ArrayBuffer::New(isolate, bytes.size());
  if (!bytes.empty()) std::memcpy(buffer->GetBackingStore()->Data(), bytes.data(), bytes.size());
  return v8::Uint8Array::New(buffer, 0, bytes.size());
}

}  // namespace kelp::runtime::ext
