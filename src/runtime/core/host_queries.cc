#include "runtime/core/host_queries.h"

#include <string>

#include "runtime/core/value_conversion.h"

namespace kelp::runtime {

bool is_native_promise(Runtime& runtime, const JsValue& value) {
  Runtime::Scope scope(runtime);
  v8::Isolate* isolate = scope.isolate();
  auto ctx = scope.context();
  v8::TryCatch try_catch(isolate);
  auto local = value.get(isolate);
  if (local.IsEmpty() || !local->IsObject()) return false;
  v8::Local<v8::String> text;
  if (!local->ToString(ctx).ToLocal(&text)) return false;
  if (*v8::String::Utf8Value(isolate, text) != std::string_view("[object Promise]")) return false;
  auto object = local.As<v8::Object>();
  for (const char* key : {"then", "catch"}) {
    v8::Local<v8::Value> member;
    if (!object->Get(ctx, v8::String::NewFromUtf8(isolate, key).ToLocalChecked()).ToLocal(&member)) return false;
    if (!member->IsFunction()) return false;
  }
  return true;
}

bool is_truthy(Runtime& runtime, const JsValue& value) {
  Runtime::Scope scope(runtime);
  auto local = value.get(scope.isolate());
  return !local.IsEmpty() && local->BooleanValue(scope.isolate());
}

bool set_global(Runtime& runtime, std::string_view name, const JsValue& value) {
  Runtime::Scope scope(runtime);
  v8::Local<v8::String> key;
  if (!v8::String::NewFromUtf8(scope.isolate(), name.data(), v8::NewStringType::kNormal, static_cast<int>(name.size()))
           .ToLocal(&key))
    return false;
  auto local = value.get(scope.isolate());
  if (local.IsEmpty()) local = v8::Undefined(scope.isolate());
  return scope.context()->Global()->Set(scope.context(), key, local).FromMaybe(false);
}

bool is_pending_promise(Runtime& runtime, const JsValue& value) {
  Runtime::Scope scope(runtime);
  auto local = value.get(scope.isolate());
  return !local.IsEmpty() && local->IsPromise() && local.As<v8::Promise>()->State() == v8::Promise::kPending;
}

}  // namespace kelp::runtime
