// What the runtime host asks of an instance, so that the host itself never
// works with V8 handles. All of these run on the JavaScript thread.
#pragma once

#include <optional>
#include <string_view>

#include "errors/server_error.h"
#include "runtime/core/js_value.h"
#include "runtime/core/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::runtime {

// Whether `value` is a native promise (object, "[object Promise]", callable
// then and catch). Any throwing step means no.
bool is_native_promise(Runtime& runtime, const JsValue& value);

// JavaScript truthiness; an empty value is false.
bool is_truthy(Runtime& runtime, const JsValue& value);

// Sets globalThis[name]; false when V8 refuses.
bool set_global(Runtime& runtime, std::string_view name, const JsValue& value);

// Converts a kept value to JSON; an empty value converts as undefined.
// Defined beside the conversion's texts (value_conversion.cc).
Result<json::Value, ServerError> value_to_json(Runtime& runtime, const JsValue& value);

// A script batch's answer when every member succeeded, read member by
// member: an object whose own enumerable members are exactly success (true),
// errors (an empty array) and timestamp (a number), in that order. Nothing
// for any other value, which then takes the general conversion.
std::optional<json::Value> read_clean_batch_value(Runtime& runtime, const JsValue& value);

// Whether `value` is a promise that has not settled yet.
bool is_pending_promise(Runtime& runtime, const JsValue& value);

}  // namespace kelp::runtime
