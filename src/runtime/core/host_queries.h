// What the runtime host asks of an instance, so that the host itself never
// works with V8 handles. All of these run on the JavaScript thread.
#pragma once

#include <optional>
#include <string>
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

// Gives a promise reactions that do nothing (through the built-in then, not
// the page's), so its rejection counts as handled, also one that already
// happened. False when V8 refuses.
bool handle_promise(Runtime& runtime, const JsValue& promise);

// A settled promise's value or rejection reason; nothing while it is pending
// or for anything but a promise.
struct SettledPromise {
  bool fulfilled;
  JsValue value;
};
std::optional<SettledPromise> settled_promise(Runtime& runtime, const JsValue& value);

// null or undefined; an empty value counts as undefined.
bool is_nullish(Runtime& runtime, const JsValue& value);

// String(value); nothing when that throws.
std::optional<std::string> js_string(Runtime& runtime, const JsValue& value);

// value[name] for an object; nothing for other values or when the read throws.
std::optional<JsValue> js_member(Runtime& runtime, const JsValue& value, std::string_view name);

}  // namespace kelp::runtime
