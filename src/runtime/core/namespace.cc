// The global namespace object `Kelp` with `Kelp.core`, created before any
// extension runs.
#include <cstdio>

#include "runtime/core/runtime_impl.h"
#include "runtime/core/embedded_js.h"

namespace kelp::runtime {

v8::Local<v8::Object> make_ops_object(Runtime::Impl& impl, v8::Local<v8::Context> context);  // ops.cc
void set_wasm_streaming_callback(const v8::FunctionCallbackInfo<v8::Value>& info);         // wasm_streaming.cc

namespace {

// The External that install_namespace passes as function data holds a bare pointer to the
// instance, so a callback registered without that data must not use this.
Runtime::Impl& impl_of(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return *static_cast<Runtime::Impl*>(info.Data().As<v8::External>()->Value());
}

void throw_type_error(v8::Isolate* isolate, const char* message) {
  isolate->ThrowException(v8::Exception::TypeError(v8::String::NewFromUtf8(isolate, message).ToLocalChecked()));
}

// core.print(text, isErr)
void print(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* isolate = info.GetIsolate();
  v8::Local<v8::String> text;
  if (!info[0]->ToString(isolate->GetCurrentContext()).ToLocal(&text)) return;
  v8::String::Utf8Value utf8(isolate, text);
  std::FILE* out = info[1]->BooleanValue(isolate) ? stderr : stdout;
  // Written by length, so text with an embedded NUL goes out whole. The flush makes it visible at
  // once, even when the stream is buffered.
  std::fwrite(*utf8, 1, static_cast<size_t>(utf8.length()), out);
  std::fflush(out);
}

// Installs a callback slot setter; null or undefined clears the slot.
template <v8::Global<v8::Function> Runtime::Impl::*Slot>
void set_hook(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // The slot is a template argument because V8 takes a plain function pointer: each setter is its
  // own instance of this function. A value of another kind throws and leaves the previous hook in
  // place.
  auto& impl = impl_of(info);
  if (info[0]->IsNullOrUndefined()) {
    (impl.*Slot).Reset();
  } else if (info[0]->IsFunction()) {
    (impl.*Slot).Reset(info.GetIsolate(), info[0].As<v8::Function>());
  } else {
    throw_type_error(info.GetIsolate(), "expected a function");
  }
}

// core.queueTimer(delayMs, repeat, callback) -> id
void queue_timer(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto& impl = impl_of(info);
  auto* isolate = info.GetIsolate();
  if (!info[2]->IsFunction()) return throw_type_error(isolate, "expected a callback");
  double delay = info[0]->IsNumber() ? info[0].As<v8::Number>()->Value() : 0;
  // The negated test catches NaN along with negative delays. Below, fractions are cut (1.9 becomes
  // 1 ms), and infinity is capped at 2147483647 before the cast, since the integer type could not
  // hold it.
  if (!(delay >= 0)) delay = 0;
  auto timer = std::make_unique<Timer>(*impl.io);
  timer->callback.Reset(isolate, info[2].As<v8::Function>());
  timer->delay = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(delay, 2147483647.0)));
  timer->repeat = info[1]->BooleanValue(isolate);
  timer->tag = impl.work_tag;
  std::uint64_t id = impl.next_timer_id++;
  // The Timer itself stays where it is when its owning pointer moves into the map, so this
  // reference remains valid.
  Timer& added = *timer;
  impl.timers.emplace(id, std::move(timer));
  // Counted without looking at the flag, so a new timer has to start out ref'd. The map entry must
  // exist before arming, since arm_timer gets just the id.
  ++impl.ref_timers;
  impl.arm_timer(id);
  impl.index_timer(id, added, true);
  info.GetReturnValue().Set(static_cast<double>(id));
}

// Gives null for a value that is not a number and for an id not in the map, so a second cancel
// does nothing. The map keeps ownership: the pointer is dead after cancel_timer's erase.
Timer* find_timer(Runtime::Impl& impl, v8::Local<v8::Value> id) {
  if (!id->IsNumber()) return nullptr;
  auto it = impl.timers.find(static_cast<std::uint64_t>(id.As<v8::Number>()->Value()));
  return it == impl.timers.end() ? nullptr : it->second.get();
}

void cancel_timer(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto& impl = impl_of(info);
  Timer* t = find_timer(impl, info[0]);
  if (!t) return;
  // ref_timers counts ref'd timers alone; ref_timer has already subtracted an unref'd one. The
  // index is updated before the erase because it is handed the timer itself.
  if (t->ref) --impl.ref_timers;
  impl.index_timer(static_cast<std::uint64_t>(info[0].As<v8::Number>()->Value()), *t, false);
  impl.timers.erase(static_cast<std::uint64_t>(info[0].As<v8::Number>()->Value()));
}

// core.refTimer(id) / core.unrefTimer(id): an unref'd timer does not keep
// the loop busy.
template <bool Ref>
void ref_timer(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto& impl = impl_of(info);
  Timer* t = find_timer(impl, info[0]);
  // Repeating a call changes nothing, which keeps the count in step: two unrefs in a row subtract
  // one.
  if (!t || t->ref == Ref) return;
  const auto id = static_cast<std::uint64_t>(info[0].As<v8::Number>()->Value());
  // The index is touched while the flag is true, here before it is cleared and below after it is
  // set, so index_timer sees a ref'd timer both times.
  if (!Ref) impl.index_timer(id, *t, false);
  t->ref = Ref;
  if (Ref) impl.index_timer(id, *t, true);
  if (Ref)
    ++impl.ref_timers;
  else
    --impl.ref_timers;
}

// The function gets length 0 and throws when called with new. Its name is set so that stack traces
// can show it.
void set_function(v8::Local<v8::Context> context, v8::Local<v8::Object> target, const char* name,
                  v8::FunctionCallback callback, v8::Local<v8::Value> data) {
  auto* isolate = context->GetIsolate();
  auto key = v8::String::NewFromUtf8(isolate, name).ToLocalChecked();
  auto fn = v8::Function::New(context, callback, data, 0, v8::ConstructorBehavior::kThrow).ToLocalChecked();
  fn->SetName(key);
  discard(target->Set(context, key, fn));
}

}  // namespace

// Builds Kelp.core and puts it on the global object. It must run before run_bootstrap, which reads
// Kelp.core back from there.
void Runtime::Impl::install_namespace(v8::Local<v8::Context> context) {
  auto data = v8::External::New(isolate, this);
  auto ns = v8::Object::New(isolate);
  auto core = v8::Object::New(isolate);
  discard(core->Set(context, v8::String::NewFromUtf8Literal(isolate, "ops"), make_ops_object(*this, context)));
  set_function(context, core, "print", print, data);
  set_function(context, core, "setUnhandledPromiseRejectionHandler", set_hook<&Impl::unhandled_rejection_handler>,
               data);
  set_function(context, core, "setHandledPromiseRejectionHandler", set_hook<&Impl::handled_rejection_handler>, data);
  set_function(context, core, "setReportExceptionCallback", set_hook<&Impl::report_exception>, data);
  set_function(context, core, "setTickCallback", set_hook<&Impl::tick_callback>, data);
  set_function(context, core, "setFormatExceptionCallback", set_hook<&Impl::format_exception>, data);
  set_function(context, core, "setWasmStreamingCallback", set_wasm_streaming_callback, data);
  // Where later layers leave hooks for earlier ones (the Node layer's
  // rejection hooks, called by the web layer's rejection handlers).
  discard(core->Set(context, v8::String::NewFromUtf8Literal(isolate, "internals"), v8::Object::New(isolate)));
  set_function(context, core, "queueTimer", queue_timer, data);
  set_function(context, core, "cancelTimer", cancel_timer, data);
  set_function(context, core, "refTimer", ref_timer<true>, data);
  set_function(context, core, "unrefTimer", ref_timer<false>, data);
  discard(ns->Set(context, v8::String::NewFromUtf8Literal(isolate, "core"), core));
  // DontEnum keeps Kelp out of for-in loops and Object.keys over the global object, while access
  // by name still works.
  discard(context->Global()->DefineOwnProperty(context, v8::String::NewFromUtf8Literal(isolate, "Kelp"), ns,
                                             v8::DontEnum));
}

// Runs the core script in two steps: its completion value must be a function, which is then called
// with Kelp.core and must return an object of hooks. These are kept as Globals so they outlive the
// handle scope; import() later calls thenNamespace.
Result<void, CoreError> Runtime::Impl::run_bootstrap(v8::Local<v8::Context> context) {
  auto source = js::find_embedded("core/core.js");
  if (!source) return Err(CoreError::setup("The core's bootstrap script is missing"));
  v8::TryCatch tc(isolate);
  auto code = v8::String::NewFromUtf8(isolate, source->data(), v8::NewStringType::kNormal,
                                      static_cast<int>(source->size()))
                  .ToLocalChecked();
  v8::ScriptOrigin origin(isolate, v8::String::NewFromUtf8Literal(isolate, "ext:core/core.js"));
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> fn;
  if (!v8::Script::Compile(context, code, &origin).ToLocal(&script) || !script->Run(context).ToLocal(&fn) ||
      !fn->IsFunction())
    return Err(CoreError::setup("Bootstrap failed: " + error_from(tc).display()));
  auto core = context->Global()
                  ->Get(context, v8::String::NewFromUtf8Literal(isolate, "Kelp"))
                  .ToLocalChecked()
                  .As<v8::Object>()
                  ->Get(context, v8::String::NewFromUtf8Literal(isolate, "core"))
                  .ToLocalChecked();
  v8::Local<v8::Value> argv[] = {core};
  v8::Local<v8::Value> hooks;
  if (!fn.As<v8::Function>()->Call(context, v8::Undefined(isolate), 1, argv).ToLocal(&hooks) || !hooks->IsObject())
    return Err(CoreError::setup("Bootstrap failed: " + error_from(tc).display()));
  auto get = [&](const char* name) -> v8::Local<v8::Function> {
    auto v = hooks.As<v8::Object>()
                 ->Get(context, v8::String::NewFromUtf8(isolate, name).ToLocalChecked())
                 .ToLocalChecked();
    return v.As<v8::Function>();
  };
  build_error.Reset(isolate, get("buildError"));
  then_namespace.Reset(isolate, get("thenNamespace"));
  return Ok{};
}

}  // namespace kelp::runtime
