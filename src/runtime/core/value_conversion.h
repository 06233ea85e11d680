// Values crossing between JavaScript and the native side as JSON.
#pragma once

#include <cstddef>

#include <v8.h>

#include "runtime/core/json_crossing.h"
#include "runtime/core/runtime.h"
#include "errors/server_error.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::runtime {

// Nesting deeper than this, or a JSON text larger than
// kMaxJsonCrossingBytes, is a JsExecution error, never a native stack
// overflow.
inline constexpr std::size_t kMaxConversionDepth = kMaxJsonCrossingDepth;

// V8 value -> JSON through the core's crossing (json_crossing.h), which
// falls back to the page's own JSON.stringify; an abort (a symbol, say)
// whose fallback fails answers the "__serialization_error" object instead
// of an error. May run page JavaScript (getters, toJSON in the fallback).
// Call inside a handle scope and the context.
Result<json::Value, ServerError> v8_value_to_json(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                  v8::Local<v8::Value> value);

// The namespace object of an evaluated module, as JSON.
Result<json::Value, ServerError> read_module_namespace(Runtime& runtime, ModuleId id);

// JSON -> V8 value (for op results). Fails only when V8 cannot allocate.
v8::MaybeLocal<v8::Value> json_to_v8(v8::Isolate* isolate, v8::Local<v8::Context> context, const json::Value& value);

}  // namespace kelp::runtime
