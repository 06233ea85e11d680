// UTF-8 encoding and decoding for TextEncoder and TextDecoder.
#include <string_view>

#include "runtime/core/binding.h"
#include "runtime/ext/web/bytes.h"
#include "runtime/ext/web/web_ops.h"
#include "util/utf8.h"

namespace kelp::runtime::ext {
namespace {

// Lone surrogates are written as U+FFFD. No terminating zero is added, as the buffer has room for
// the text alone.
constexpr int kWriteFlags = v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8;

// op_web_utf8_encode(text) -> Uint8Array
OpResult encode(OpCall& call) {
  auto* isolate = call.isolate();
  v8::Local<v8::String> text;
  // Converting an object can run its toString, which may throw.
  if (!call.arg(0)->ToString(call.context()).ToLocal(&text)) return Err(OpError::pending_exception());
  // A lone surrogate counts as 3 bytes, the same as the U+FFFD that replaces it, so the buffer
  // fits exactly: "a" plus a lone surrogate takes 4.
  const int length = text->Utf8Length(isolate);
  auto buffer = v8::ArrayBuffer::New(isolate, static_cast<std::size_t>(length));
  text->WriteUtf8(isolate, static_cast<char*>(buffer->GetBackingStore()->Data()), length, nullptr, kWriteFlags);
  return op_value(v8::Uint8Array::New(buffer, 0, static_cast<std::size_t>(length)));
}

// op_web_utf8_encode_into(text, Uint8Array) -> [read, written]; only whole
// characters are written.
OpResult encode_into(OpCall& call) {
  auto* isolate = call.isolate();
  v8::Local<v8::String> text;
  if (!call.arg(0)->ToString(call.context()).ToLocal(&text)) return Err(OpError::pending_exception());
  if (!call.arg(1)->IsUint8Array()) return Err(OpError::type_error("expected a Uint8Array"));
  auto dest = call.arg(1).As<v8::Uint8Array>();
  // Fetched after ToString, which can run JavaScript that detaches or resizes the destination.
  auto* base = static_cast<char*>(dest->Buffer()->GetBackingStore()->Data());
  int read = 0;
  int written = 0;
  // Without memory behind the array, as for a detached buffer, the result is [0, 0].
  if (base != nullptr) {
    // `read` counts UTF-16 units and `written` counts bytes. "aé" into 2 bytes gives [1, 1],
    // because "é" needs two bytes and one is left; an emoji outside the basic plane gives [2, 4]
    // when it fits.
    written = text->WriteUtf8(isolate, base + dest->ByteOffset(), static_cast<int>(dest->ByteLength()), &read,
                              kWriteFlags);
  }
  v8::Local<v8::Value> pair[] = {v8::Integer::New(isolate, read), v8::Integer::New(isolate, written)};
  return op_value(v8::Array::New(isolate, pair, 2));
}

// op_web_utf8_decode(bytes, fatal) -> string. Invalid input becomes U+FFFD,
// or a TypeError when fatal.
OpResult decode(OpCall& call) {
  auto bytes = bytes_arg(call, 0);
  if (!bytes) return Err(bytes.error());
  std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Only fatal mode needs this scan; otherwise NewFromUtf8 puts in the replacement characters
  // itself.
  if (call.arg(1)->BooleanValue(call.isolate()) && !utf8::is_valid(view)) {
    return Err(OpError::type_error("The encoded data is not valid."));
  }
  // Compares bytes with V8's limit on string length, which also keeps the size within int for the
  // cast below.
  if (view.size() > static_cast<std::size_t>(v8::String::kMaxLength)) {
    return Err(OpError::range_error("The encoded data is too large to decode."));
  }
  v8::Local<v8::String> out;
  if (!v8::String::NewFromUtf8(call.isolate(), view.data(), v8::NewStringType::kNormal, static_cast<int>(view.size()))
           .ToLocal(&out)) {
    return Err(OpError::range_error("The encoded data is too large to decode."));
  }
  return op_value(out);
}

}  // namespace

std::vector<OpDecl> encoding_ops() {
  return {
      OpDecl::make_sync("op_web_utf8_encode", encode),
      OpDecl::make_sync("op_web_utf8_encode_into", encode_into),
      OpDecl::make_sync("op_web_utf8_decode", decode),
  };
}

}  // namespace kelp::runtime::ext
