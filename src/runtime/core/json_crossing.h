// Values leaving JavaScript as one JSON text, made inside V8 and parsed once
// on the native side.
//
// The text is written by a small walker compiled once per instance:
// - null and undefined become null; in objects, undefined members are left
//   out; booleans and strings map directly (lone surrogates become U+FFFD);
// - int32 and uint32 numbers become JSON integers, other finite numbers
//   floating-point numbers, NaN and the infinities null;
// - arrays go element by element; every other object, functions included,
//   by its own enumerable string keys; toJSON is not called;
// - a BigInt, a cycle or a throwing getter is a failure, a symbol or other
//   unknown kind an abort; both fall back to the page's own JSON.stringify.
// The walker runs as JavaScript, so a termination reaches it, and it stops
// at the size and nesting caps below, which have no fallback.
#pragma once

#include <cstddef>
#include <string>

#include <v8.h>

#include "util/json.h"
#include "util/result.h"

namespace kelp::runtime {

// Largest JSON text that may cross, in bytes of UTF-8.
inline constexpr std::size_t kMaxJsonCrossingBytes = std::size_t{256} << 20;
// Deepest nesting of arrays and objects that may cross.
inline constexpr std::size_t kMaxJsonCrossingDepth = 1000;

struct JsonCrossingFailure {
  enum class Kind {
    Failed,  // the walker reported a failure (and the fallback failed)
    Aborted  // the walker met a value it does not know (and the fallback failed)
  };
  Kind kind = Kind::Failed;
  std::string reason;   // Failed: why
  std::string type;     // typeof the value
  std::string details;  // V8's detail string of the value
};

// Call inside a handle scope and the context of a runtime instance.
Result<json::Value, JsonCrossingFailure> cross_to_json(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                       v8::Local<v8::Value> value);

// Compiles the walker for a fresh context; the core calls it at creation.
v8::MaybeLocal<v8::Function> compile_json_walker(v8::Isolate* isolate, v8::Local<v8::Context> context);

}  // namespace kelp::runtime
