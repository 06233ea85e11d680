#include "runtime/core/value_conversion.h"

#include <string>
#include <vector>

#include <fmt/format.h>

namespace kelp::runtime {

namespace {

// Outcome of the structural converter.
struct Converted {
  enum class Status { Ok, Failed, Aborted } status = Status::Ok;
  json::Value value;
  std::string failure;  // for Failed
};

std::string utf8(v8::Isolate* isolate, v8::Local<v8::Value> v) { return *v8::String::Utf8Value(isolate, v); }

// Writes a string's UTF-8 straight into `out` (one copy, lone surrogates
// replaced).
template <class Out>
void write_utf8(v8::Isolate* isolate, v8::Local<v8::String> s, Out& out) {
  int length = s->Utf8Length(isolate);
  out.resize(static_cast<std::size_t>(length));
  s->WriteUtf8(isolate, out.data(), length, nullptr,
               v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
}

class StructuralConverter {
 public:
  StructuralConverter(v8::Isolate* isolate, v8::Local<v8::Context> context) : isolate_(isolate), context_(context) {}

  Converted run(v8::Local<v8::Value> value) {
    Converted out;
    out.value = convert(value, 0);
    if (aborted_) out.status = Converted::Status::Aborted;
    else if (!failure_.empty()) out.status = Converted::Status::Failed;
    out.failure = failure_;
    return out;
  }

 private:
  bool stopped() const { return aborted_ || !failure_.empty(); }
  json::Value fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return nullptr;
  }

  json::Value convert(v8::Local<v8::Value> v, std::size_t depth) {
    if (v->IsNullOrUndefined()) return nullptr;
    if (v->IsBoolean()) return v->IsTrue();
    if (v->IsInt32()) return static_cast<std::int64_t>(v.As<v8::Int32>()->Value());
    if (v->IsUint32()) return static_cast<std::int64_t>(v.As<v8::Uint32>()->Value());
    if (v->IsNumber()) {
      double d = v.As<v8::Number>()->Value();
      if (std::isnan(d) || std::isinf(d)) return nullptr;
      return d;
    }
    if (v->IsString()) {
      json::String out;
      write_utf8(isolate_, v.As<v8::String>(), out);
      return out;
    }
    if (v->IsBigInt()) return fail("BigInt values cannot be converted to JSON");
    if (!v->IsObject()) {  // symbols and anything unknown
      aborted_ = true;
      return nullptr;
    }
    if (depth >= kMaxConversionDepth) return fail("value is nested too deeply");
    auto object = v.As<v8::Object>();
    for (auto& seen : path_)
      if (seen == object) return fail("value is cyclic");
    v8::HandleScope scope(isolate_);
    path_.push_back(object);
    json::Value out = v->IsArray() ? convert_array(object.As<v8::Array>(), depth) : convert_object(object, depth);
    path_.pop_back();
    return out;
  }

  json::Value convert_array(v8::Local<v8::Array> array, std::size_t depth) {
    json::Array out;
    uint32_t n = array->Length();
    out.reserve(n);
    v8::TryCatch tc(isolate_);
    for (uint32_t i = 0; i < n && !stopped(); ++i) {
      v8::Local<v8::Value> element;
      if (!array->Get(context_, i).ToLocal(&element)) return fail(exception_text(tc));
      out.push_back(convert(element, depth + 1));
    }
    return out;
  }

  json::Value convert_object(v8::Local<v8::Object> object, std::size_t depth) {
    json::Object out;
    v8::TryCatch tc(isolate_);
    v8::Local<v8::Array> keys;
    if (!object
             ->GetOwnPropertyNames(context_, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                                   v8::KeyConversionMode::kConvertToString)
             .ToLocal(&keys))
      return fail(exception_text(tc));
    for (uint32_t i = 0; i < keys->Length() && !stopped(); ++i) {
      v8::Local<v8::Value> key, value;
      if (!keys->Get(context_, i).ToLocal(&key) || !object->Get(context_, key).ToLocal(&value))
        return fail(exception_text(tc));
      if (value->IsUndefined()) continue;
      auto converted = convert(value, depth + 1);
      write_utf8(isolate_, key.As<v8::String>(), key_);
      out.insert_or_assign(key_, std::move(converted));
    }
    return out;
  }

  std::string exception_text(v8::TryCatch& tc) {
    if (!tc.HasCaught()) return "property read failed";
    return utf8(isolate_, tc.Exception());
  }

  v8::Isolate* isolate_;
  v8::Local<v8::Context> context_;
  std::vector<v8::Local<v8::Object>> path_;  // objects on the way down, for cycles
  std::string key_;                          // reused for property names
  bool aborted_ = false;
  std::string failure_;
};

// JSON.stringify of the current context, parsed back. Nothing on any failure.
std::optional<json::Value> stringify_fallback(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                              v8::Local<v8::Value> value) {
  v8::TryCatch tc(isolate);
  v8::Local<v8::Value> json_value, stringify_value, result;
  v8::Local<v8::Object> json_object, stringify;
  if (!context->Global()->Get(context, v8::String::NewFromUtf8Literal(isolate, "JSON")).ToLocal(&json_value) ||
      !json_value->ToObject(context).ToLocal(&json_object) ||
      !json_object->Get(context, v8::String::NewFromUtf8Literal(isolate, "stringify")).ToLocal(&stringify_value) ||
      !stringify_value->ToObject(context).ToLocal(&stringify) || !stringify->IsFunction())
    return std::nullopt;
  v8::Local<v8::Value> argv[] = {value};
  if (!stringify.As<v8::Function>()->Call(context, json_object, 1, argv).ToLocal(&result)) return std::nullopt;
  v8::Local<v8::String> text;
  if (!result->ToString(context).ToLocal(&text)) return std::nullopt;
  auto parsed = json::parse(utf8(isolate, text));
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::string type_text(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  return utf8(isolate, value->TypeOf(isolate));
}

std::string details_text(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  v8::TryCatch tc(isolate);
  v8::Local<v8::String> s;
  if (!value->ToDetailString(context).ToLocal(&s)) return "<unable to get detailed string for V8 value>";
  return utf8(isolate, s);
}

}  // namespace

Result<json::Value, ServerError> v8_value_to_json(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                  v8::Local<v8::Value> value) {
  Converted c = StructuralConverter(isolate, context).run(value);
  if (c.status == Converted::Status::Ok) return std::move(c.value);
  if (auto fallback = stringify_fallback(isolate, context, value)) return std::move(*fallback);
  std::string type = type_text(isolate, value);
  std::string details = details_text(isolate, context, value);
  if (c.status == Converted::Status::Failed)
    return Err(ServerError::js_execution(
        fmt::format("Failed to convert V8 value of type '{}' to JSON: {}. V8 value details: {}", type, c.failure,
                    details)));
  json::Object failure;
  failure["__serialization_error"] = true;
  failure["error"] = "V8 value could not be serialized";
  failure["type"] = type;
  failure["details"] =
      fmt::format("V8 serialization panicked for type '{}', using fallback. V8 value details: {}", type, details);
  return json::Value(std::move(failure));
}

Result<json::Value, ServerError> read_module_namespace(Runtime& runtime, ModuleId id) {
  auto ns = runtime.module_namespace(id);
  if (!ns) return Err(ServerError::js_execution("Failed to get module namespace: " + ns.error().display()));
  Runtime::Scope scope(runtime);
  return v8_value_to_json(scope.isolate(), scope.context(), ns.value().get(scope.isolate()));
}

v8::MaybeLocal<v8::Value> json_to_v8(v8::Isolate* isolate, v8::Local<v8::Context> context, const json::Value& value) {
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
