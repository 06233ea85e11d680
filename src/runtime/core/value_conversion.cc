/*
 * Converts V8 values to JSON and JSON to V8 values. Both routes out of V8 end in answer, which
 * decides whether a failed crossing is an error or a substitute object; a module namespace is
 * fetched first and then takes the same path. The way back recurses over the JSON tree and signals
 * failure with an empty handle, which each level passes up at once.
 */
#include "runtime/core/value_conversion.h"

#include <fmt/format.h>

#include "runtime/core/host_queries.h"

namespace kelp::runtime {

namespace {

Result<json::Value, ServerError> answer(Result<json::Value, JsonCrossingFailure> crossed) {
  if (crossed) return std::move(crossed).value();
  const auto& f = crossed.error();
  // Other failure kinds count as success and yield the object built below, so a caller has to look
  // for "__serialization_error" to tell it from real data.
  if (f.kind == JsonCrossingFailure::Kind::Failed)
    return Err(ServerError::js_execution(fmt::format("Failed to convert V8 value of type '{}' to JSON: {}. V8 value details: {}",
                                                     f.type, f.reason, f.details)));
  json::Object failure;
  failure["__serialization_error"] = true;
  failure["error"] = "V8 value could not be serialized";
  failure["type"] = f.type;
  failure["details"] =
      fmt::format("V8 serialization panicked for type '{}', using fallback. V8 value details: {}", f.type, f.details);
  return json::Value(std::move(failure));
}

}  // namespace

Result<json::Value, ServerError> v8_value_to_json(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                  v8::Local<v8::Value> value) {
  return answer(cross_to_json(isolate, context, value));
}

Result<json::Value, ServerError> value_to_json(Runtime& runtime, const JsValue& value) {
  return answer(runtime.to_json(value));
}

Result<json::Value, ServerError> read_module_namespace(Runtime& runtime, ModuleId id) {
  auto ns = runtime.module_namespace(id);
  if (!ns) return Err(ServerError::js_execution("Failed to get module namespace: " + ns.error().display()));
  return value_to_json(runtime, ns.value());
}

v8::MaybeLocal<v8::Value> json_to_v8(v8::Isolate* isolate, v8::Local<v8::Context> context, const json::Value& value) {
  // Each level of recursion has its own scope: handles made for nested values are released when
  // that level returns, and just the escaped result survives in the caller's scope.
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Value> out;
  switch (value.kind()) {
    case boost::json::kind::null:
      out = v8::Null(isolate);
      break;
    case boost::json::kind::bool_:
      out = v8::Boolean::New(isolate, value.get_bool());
      break;
    case boost::json::kind::int64:
      // JavaScript numbers are doubles, so integers beyond 2^53 may be rounded: 9007199254740993
      // arrives as 9007199254740992.
      out = v8::Number::New(isolate, static_cast<double>(value.get_int64()));
      break;
    case boost::json::kind::uint64:
      out = v8::Number::New(isolate, static_cast<double>(value.get_uint64()));
      break;
    case boost::json::kind::double_:
      out = v8::Number::New(isolate, value.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      // The explicit size keeps NUL bytes inside the text, where V8 would otherwise stop at the
      // first one. The result is empty if the text exceeds V8's string length limit.
      if (!v8::String::NewFromUtf8(isolate, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
               .ToLocal(&out))
        return {};
      break;
    }
    case boost::json::kind::array: {
      const auto& a = value.get_array();
      auto array = v8::Array::New(isolate, static_cast<int>(a.size()));
      for (std::size_t i = 0; i < a.size(); ++i) {
        v8::Local<v8::Value> element;
        if (!json_to_v8(isolate, context, a[i]).ToLocal(&element) ||
            array->Set(context, static_cast<uint32_t>(i), element).IsNothing())
          return {};
      }
      out = array;
      break;
    }
    case boost::json::kind::object: {
      auto object = v8::Object::New(isolate);
      for (const auto& kv : value.get_object()) {
        v8::Local<v8::String> key;
        v8::Local<v8::Value> element;
        // CreateDataProperty defines an own property without running setters, so a key such as
        // "__proto__" stays plain data; Set would change the object's prototype instead.
        if (!v8::String::NewFromUtf8(isolate, kv.key().data(), v8::NewStringType::kNormal,
                                     static_cast<int>(kv.key().size()))
                 .ToLocal(&key) ||
            !json_to_v8(isolate, context, kv.value()).ToLocal(&element) ||
            object->CreateDataProperty(context, key, element).IsNothing())
          return {};
      }
      out = object;
      break;
    }
  }
  return scope.Escape(out);
}

}  // namespace kelp::runtime
