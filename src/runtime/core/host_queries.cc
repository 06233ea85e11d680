/*
 * Answers the host's questions about kept JavaScript values and makes the few changes it asks for.
 * Each function opens a Runtime::Scope, turns the JsValue into a local handle and deals with the
 * empty handle of a released value before using it. Results leave as plain C++ data or as new
 * JsValues made by runtime.keep, because local handles end with the scope. The batch reader at the
 * end is a fast path: it accepts one fixed object shape without running page code and gives up on
 * everything else.
 */
#include "runtime/core/host_queries.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "runtime/core/value_conversion.h"

namespace kelp::runtime {

// Goes by text and members, not by V8's IsPromise as the promise functions below do. ToString and
// the two member reads can run page code, so the TryCatch holds whatever they throw and the answer
// becomes false.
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

// BooleanValue runs no page code and cannot throw, so there is no TryCatch here.
bool is_truthy(Runtime& runtime, const JsValue& value) {
  Runtime::Scope scope(runtime);
  auto local = value.get(scope.isolate());
  return !local.IsEmpty() && local->BooleanValue(scope.isolate());
}

bool set_global(Runtime& runtime, std::string_view name, const JsValue& value) {
  Runtime::Scope scope(runtime);
  v8::Local<v8::String> key;
  // The length is passed because a string_view need not end in a NUL.
  if (!v8::String::NewFromUtf8(scope.isolate(), name.data(), v8::NewStringType::kNormal, static_cast<int>(name.size()))
           .ToLocal(&key))
    return false;
  auto local = value.get(scope.isolate());
  if (local.IsEmpty()) local = v8::Undefined(scope.isolate());
  // This is an ordinary assignment, so a setter already present under that name on globalThis
  // runs. An exception leaves the Maybe empty, which reads as false.
  return scope.context()->Global()->Set(scope.context(), key, local).FromMaybe(false);
}

bool is_pending_promise(Runtime& runtime, const JsValue& value) {
  Runtime::Scope scope(runtime);
  auto local = value.get(scope.isolate());
  return !local.IsEmpty() && local->IsPromise() && local.As<v8::Promise>()->State() == v8::Promise::kPending;
}

bool handle_promise(Runtime& runtime, const JsValue& promise) {
  Runtime::Scope scope(runtime);
  auto ctx = scope.context();
  v8::TryCatch try_catch(scope.isolate());
  auto local = promise.get(scope.isolate());
  if (local.IsEmpty() || !local->IsPromise()) return false;
  v8::Local<v8::Function> ignore;
  // The callback returns undefined, so the promise derived by Then fulfils even when this one
  // rejects, and no new unhandled rejection takes the place of the old one.
  if (!v8::Function::New(ctx, [](const v8::FunctionCallbackInfo<v8::Value>&) {}, v8::Local<v8::Value>(), 1,
                         v8::ConstructorBehavior::kThrow)
           .ToLocal(&ignore))
    return false;
  return !local.As<v8::Promise>()->Then(ctx, ignore, ignore).IsEmpty();
}

// Only reads the state and attaches no reaction, so a rejection seen here still counts as
// unhandled unless handle_promise is called as well.
std::optional<SettledPromise> settled_promise(Runtime& runtime, const JsValue& value) {
  Runtime::Scope scope(runtime);
  auto local = value.get(scope.isolate());
  if (local.IsEmpty() || !local->IsPromise()) return std::nullopt;
  auto promise = local.As<v8::Promise>();
  // Result may be read only after the promise has settled, so the state decides first and a
  // pending promise falls to the default.
  switch (promise->State()) {
    case v8::Promise::kFulfilled:
      return SettledPromise{true, runtime.keep(promise->Result())};
    case v8::Promise::kRejected:
      return SettledPromise{false, runtime.keep(promise->Result())};
    default:
      return std::nullopt;
  }
}

bool is_nullish(Runtime& runtime, const JsValue& value) {
  Runtime::Scope scope(runtime);
  auto local = value.get(scope.isolate());
  return local.IsEmpty() || local->IsNullOrUndefined();
}

std::optional<std::string> js_string(Runtime& runtime, const JsValue& value) {
  Runtime::Scope scope(runtime);
  v8::Isolate* isolate = scope.isolate();
  v8::TryCatch try_catch(isolate);
  auto local = value.get(isolate);
  // A released value is treated as undefined and gives the text "undefined".
  if (local.IsEmpty()) local = v8::Undefined(isolate);
  // String() names a symbol where ToString throws.
  v8::Local<v8::String> text;
  // Symbol("a") gives "Symbol(a)" through the detail string. For an object, ToString may call the
  // page's toString, and an exception from it ends as nothing.
  if (local->IsSymbol() ? !local->ToDetailString(scope.context()).ToLocal(&text)
                        : !local->ToString(scope.context()).ToLocal(&text))
    return std::nullopt;
  return std::string(*v8::String::Utf8Value(isolate, text));
}

std::optional<JsValue> js_member(Runtime& runtime, const JsValue& value, std::string_view name) {
  Runtime::Scope scope(runtime);
  v8::Isolate* isolate = scope.isolate();
  v8::TryCatch try_catch(isolate);
  auto local = value.get(isolate);
  v8::Local<v8::String> key;
  if (local.IsEmpty() || !local->IsObject() ||
      !v8::String::NewFromUtf8(isolate, name.data(), v8::NewStringType::kNormal, static_cast<int>(name.size()))
           .ToLocal(&key))
    return std::nullopt;
  v8::Local<v8::Value> member;
  // A missing member is no failure: the read gives undefined, which is kept and returned. Only an
  // exception, as from a getter or a proxy trap, gives nothing.
  if (!local.As<v8::Object>()->Get(scope.context(), key).ToLocal(&member)) return std::nullopt;
  return runtime.keep(member);
}

}  // namespace kelp::runtime

namespace kelp::runtime {

std::optional<json::Value> read_clean_batch_value(Runtime& runtime, const JsValue& value) {
  Runtime::Scope scope(runtime);
  v8::Isolate* isolate = scope.isolate();
  auto ctx = scope.context();
  v8::TryCatch try_catch(isolate);
  auto local = value.get(isolate);
  // Proxies are refused before the names are listed, since listing them would already run the
  // proxy's traps.
  if (local.IsEmpty() || !local->IsObject() || local->IsProxy() || local->IsFunction() || local->IsArray())
    return std::nullopt;
  auto object = local.As<v8::Object>();
  v8::Local<v8::Array> names;
  // The names come in property order, with index keys turned into strings. A fourth member, or
  // errors standing before success, ends the fast path.
  if (!object->GetOwnPropertyNames(ctx, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                                   v8::KeyConversionMode::kConvertToString)
           .ToLocal(&names) ||
      names->Length() != 3)
    return std::nullopt;
  static constexpr std::string_view kMembers[] = {"success", "errors", "timestamp"};
  v8::Local<v8::Value> members[3];
  for (std::uint32_t i = 0; i < 3; ++i) {
    v8::Local<v8::Value> name;
    if (!names->Get(ctx, i).ToLocal(&name) || !name->IsString()) return std::nullopt;
    auto key = name.As<v8::String>();
    const auto& want = kMembers[i];
    // Comparing lengths first guarantees that the name fits `text`: the longest one wanted,
    // timestamp, takes 9 of the 16 bytes.
    if (key->Utf8Length(isolate) != static_cast<int>(want.size())) return std::nullopt;
    char text[16];
    key->WriteUtf8(isolate, text, sizeof text, nullptr, v8::String::NO_NULL_TERMINATION);
    if (std::string_view(text, want.size()) != want) return std::nullopt;
    // Own data members only: an accessor would run page code.
    if (!object->HasRealNamedProperty(ctx, key).FromMaybe(false) ||
        object->HasRealNamedCallbackProperty(ctx, key).FromMaybe(true))
      return std::nullopt;
    v8::Local<v8::Value> descriptor;
    if (!object->GetOwnPropertyDescriptor(ctx, key).ToLocal(&descriptor) || !descriptor->IsObject()) return std::nullopt;
    auto d = descriptor.As<v8::Object>();
    // The value is taken from the fresh descriptor object, not by reading the member on the page's
    // object.
    if (!d->Get(ctx, v8::String::NewFromUtf8Literal(isolate, "value")).ToLocal(&members[i])) return std::nullopt;
    // Has also looks along the prototype chain, so a page that defines Object.prototype.get merely
    // sends its values to the general conversion.
    if (d->Has(ctx, v8::String::NewFromUtf8Literal(isolate, "get")).FromMaybe(true)) return std::nullopt;
  }
  if (!members[0]->IsTrue() || !members[1]->IsArray() || members[1].As<v8::Array>()->Length() != 0 ||
      !members[2]->IsNumber())
    return std::nullopt;
  // As the general conversion writes numbers: 32-bit integers as integers.
  const double t = members[2].As<v8::Number>()->Value();
  // Stays null for NaN and the infinities, which JSON cannot express.
  json::Value timestamp(nullptr);
  // A timestamp of 5 becomes an integer, while 1700000000000 is above the 32-bit limit of
  // 4294967295 and stays a double.
  if (members[2]->IsInt32() || members[2]->IsUint32()) timestamp = static_cast<std::int64_t>(t);
  else if (std::isfinite(t)) timestamp = t;
  json::Object out;
  out["success"] = true;
  out["errors"] = json::Array();
  out["timestamp"] = std::move(timestamp);
  return json::Value(std::move(out));
}

}  // namespace kelp::runtime
