/*
 * Builds a runtime instance, runs classic scripts in it and tears it down. Runtime::create checks
 * the extension list and op table before the isolate exists, then sets up isolate, context,
 * bootstrap, op state and entry modules in that order. Scripts run inside a Scope under a
 * TryCatch, and error_from turns their failures into a CoreError. Impl is the shared state: V8
 * callbacks, op entries and the termination waker hold raw pointers to it, so the destructor
 * releases handles and cuts those links before it disposes of the isolate.
 */
#include "runtime/core/runtime.h"

#include <libplatform/libplatform.h>

#include <unordered_set>

#include <boost/asio/post.hpp>

#include "runtime/core/json_crossing.h"
#include "runtime/core/platform.h"
#include "runtime/core/runtime_impl.h"
#include "runtime/core/embedded_js.h"

namespace kelp::runtime {

namespace ft = failure_text;

// Declared here, defined next to the code they belong to.
std::vector<OpDecl> core_ops();                                                       // ops.cc
void install_isolate_callbacks(v8::Isolate* isolate);                                 // modules.cc, event_loop.cc
void install_wasm_streaming(v8::Isolate* isolate);                                    // wasm_streaming.cc
void on_promise_reject(v8::PromiseRejectMessage message);                             // event_loop.cc
void on_message(v8::Local<v8::Message> message, v8::Local<v8::Value> data);           // event_loop.cc

// For extension "web" and file "a.js" the lookup path is "web/a.js" and the specifier
// "ext:web/a.js". A file that is not embedded leaves the source empty, which check_extensions
// reports when a runtime is created.
ExtensionModule embedded_module(std::string_view extension, std::string_view file) {
  std::string path = std::string(extension) + "/" + std::string(file);
  ExtensionModule out{"ext:" + path, std::nullopt};
  if (auto src = js::find_embedded(path)) out.source = std::string(*src);
  return out;
}

// The length is passed on so that text with embedded NUL characters survives; a failed conversion
// gives an empty string.
std::string utf8_of(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  v8::String::Utf8Value utf8(isolate, value);
  return *utf8 ? std::string(*utf8, static_cast<std::size_t>(utf8.length())) : std::string();
}

namespace {

// V8 calls this when the heap nears its limit. Termination only unwinds the running script, so
// needs_restart tells the host to replace the instance, and heap_limit_hit lets error_from name
// the cause. At a limit of 512 MB it answers 1024 MB.
size_t near_heap_limit(void* data, size_t current_limit, size_t) {
  auto* impl = static_cast<Runtime::Impl*>(data);
  impl->needs_restart = true;
  impl->heap_limit_hit = true;
  impl->isolate->TerminateExecution();
  // Room for the termination to unwind instead of an out-of-memory abort.
  return current_limit * 2;
}

// Names enter `seen` as the list is walked, so a dependency is found only when it stands earlier:
// in the list [b, a], b depending on a fails, and so does an extension that depends on itself.
Result<void, CoreError> check_extensions(const std::vector<Extension>& extensions) {
  std::unordered_set<std::string> seen;
  for (const auto& ext : extensions) {
    for (const auto& dep : ext.dependencies)
      if (!seen.count(dep))
        return Err(CoreError::setup("Extension '" + ext.name + "' depends on '" + dep +
                                    "', which must come earlier in the extension list"));
    if (!seen.insert(ext.name).second)
      return Err(CoreError::setup("Extension '" + ext.name + "' is listed more than once"));
    // The trailing slash keeps an extension named "web" from claiming "ext:webgpu/x.js".
    std::string prefix = "ext:" + ext.name + "/";
    for (const auto& m : ext.modules) {
      if (!m.specifier.starts_with(prefix))
        return Err(CoreError::setup("Extension module '" + m.specifier + "' must begin with '" + prefix + "'"));
      if (!m.source) return Err(CoreError::setup("Extension module '" + m.specifier + "' has no source"));
    }
    if (ext.entry_module) {
      bool listed = false;
      for (const auto& m : ext.modules) listed = listed || m.specifier == *ext.entry_module;
      if (!listed)
        return Err(CoreError::setup("Entry module '" + *ext.entry_module + "' is not a module of extension '" +
                                    ext.name + "'"));
    }
  }
  return Ok{};
}

// Every middleware sees every declaration, the core's own ops included.
Result<std::vector<OpDecl>, CoreError> build_op_table(const std::vector<Extension>& extensions) {
  std::vector<OpDecl> decls = core_ops();
  for (const auto& ext : extensions)
    for (const auto& op : ext.ops) decls.push_back(op);
  // Each middleware receives what the earlier ones returned, in list order.
  for (const auto& ext : extensions)
    if (ext.middleware)
      for (auto& d : decls) d = ext.middleware(std::move(d));
  // Checked after the middleware, since it may rename an op or drop its implementation.
  std::unordered_set<std::string> names;
  for (const auto& d : decls) {
    if (!d.sync && !d.async) return Err(CoreError::setup("Op '" + d.name + "' has no implementation"));
    if (!names.insert(d.name).second) return Err(CoreError::setup("Op '" + d.name + "' is declared more than once"));
  }
  return decls;
}

}  // namespace

// Op calls and error_from reach the Runtime through self, so it is set before any script can run.
Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

Result<std::unique_ptr<Runtime>, CoreError> Runtime::create(RuntimeOptions options) {
  initialize_v8();
  if (auto r = check_extensions(options.extensions); !r) return Err(r.error());
  auto decls = build_op_table(options.extensions);
  if (!decls) return Err(decls.error());

  auto impl = std::make_unique<Impl>();
  if (options.io_context) {
    impl->io = options.io_context;
  } else {
    impl->owned_io = std::make_unique<boost::asio::io_context>(1);
    impl->io = impl->owned_io.get();
  }
  impl->loader = std::move(options.loader);
  impl->transpile = std::move(options.transpile_extension_source);
  // check_extensions has made sure that each source is set. Only the source text is moved out;
  // entry_module and op_state_init are still needed below.
  for (auto& ext : options.extensions)
    for (auto& m : ext.modules) impl->extension_sources.emplace(m.specifier, std::move(*m.source));
  for (auto& d : decls.value()) impl->ops.push_back(std::make_unique<OpEntry>(OpEntry{impl.get(), std::move(d)}));

  impl->allocator.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  v8::Isolate::CreateParams params;
  // The isolate gets only this raw pointer, so Impl owns the allocator and must keep it until the
  // isolate is disposed of.
  params.array_buffer_allocator = impl->allocator.get();
  if (options.max_heap_bytes) params.constraints.ConfigureDefaultsFromHeapSize(0, options.max_heap_bytes);
  impl->isolate = v8::Isolate::New(params);
  impl->isolate->SetData(0, impl.get());
  // Under the explicit policy V8 does not run promise reactions by itself when a call returns; the
  // core decides when they run.
  impl->isolate->SetMicrotasksPolicy(v8::MicrotasksPolicy::kExplicit);
  impl->isolate->SetPromiseRejectCallback(on_promise_reject);
  impl->isolate->AddMessageListenerWithErrorLevel(on_message, v8::Isolate::kMessageError);
  impl->isolate->AddNearHeapLimitCallback(near_heap_limit, impl.get());
  install_isolate_callbacks(impl->isolate);
  install_wasm_streaming(impl->isolate);
  impl->termination = std::make_shared<TerminationState>(impl->isolate);
  // A termination asked for while the loop waits must end the wait.
  impl->termination->set_waker([io = impl->io, raw = impl.get(), alive = std::weak_ptr<bool>(impl->alive)] {
    // Termination may be asked for on another thread, so the waker touches Impl only inside the
    // posted handler, and only while `alive` has not expired.
    boost::asio::post(*io, [raw, alive] {
      if (!alive.expired()) raw->wake();
    });
  });
  impl->completions = std::make_shared<CompletionQueue>(impl.get(), *impl->io);

  // From here on an early return destroys `runtime`, whose destructor releases the handles and
  // disposes of the isolate.
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(impl)));
  Impl& i = *runtime->impl_;
  {
    v8::Isolate::Scope isolate_scope(i.isolate);
    v8::HandleScope handle_scope(i.isolate);
    auto context = v8::Context::New(i.isolate);
    i.context.Reset(i.isolate, context);
    v8::Context::Scope context_scope(context);
    // Before any extension code can change the intrinsics it relies on.
    v8::Local<v8::Function> walker;
    if (!compile_json_walker(i.isolate, context).ToLocal(&walker))
      return Err(CoreError::setup("The JSON walker could not be compiled"));
    i.json_walker.Reset(i.isolate, walker);
    i.install_namespace(context);
    if (auto r = i.run_bootstrap(context); !r) return Err(r.error());
  }
  // All initialisers run before the first entry module, so ops called by that module find the
  // state of later extensions too.
  for (auto& ext : options.extensions)
    if (ext.op_state_init) ext.op_state_init(i.op_state);
  for (auto& ext : options.extensions) {
    if (!ext.entry_module) continue;
    auto id = runtime->load_side_module(*ext.entry_module);
    if (!id) return Err(id.error());
    Scope scope(*runtime);
    auto promise = i.start_evaluation(id.value());
    if (!promise) return Err(promise.error());
    i.end_of_task();
    // Nothing here waits for timers or async ops, so a module whose top-level await depends on one
    // is still pending and fails the creation.
    auto p = promise.value();
    if (p->State() == v8::Promise::kRejected)
      return Err(CoreError(CoreError::Kind::Exception, runtime->exception_text(p->Result(), {})));
    if (p->State() == v8::Promise::kPending)
      return Err(CoreError::setup("Entry module '" + *ext.entry_module + "': " + std::string(ft::kTopLevelAwaitStalled)));
    // A fulfilled promise is not enough: an error recorded in loop_error fails the creation as
    // well.
    if (i.loop_error) {
      auto e = std::move(*i.loop_error);
      i.loop_error.reset();
      return Err(std::move(e));
    }
  }
  return runtime;
}

// Op state and resources go first, while the isolate and the completion queue are still there for
// their destructors and close() methods. A PendingOp dropped on the way can still post its
// rejection; the handler later finds the queue closed.
Runtime::~Runtime() {
  Impl& i = *impl_;
  {
    v8::Isolate::Scope isolate_scope(i.isolate);
    v8::HandleScope handle_scope(i.isolate);
    // Everything holding V8 handles goes before the isolate.
    i.op_state.clear();
    i.resources.clear();
    i.release_handles();
    i.ready.clear();
    i.timers.clear();
    i.op_promises.clear();
    i.unref_ops.clear();
    i.rejections.clear();
    i.handled_late.clear();
    i.modules.clear();
    i.build_error.Reset();
    i.unhandled_rejection_handler.Reset();
    i.handled_rejection_handler.Reset();
    i.report_exception.Reset();
    i.tick_callback.Reset();
    i.format_exception.Reset();
    i.then_namespace.Reset();
    i.wasm_streaming.Reset();
    i.json_walker.Reset();
    for (auto& [id, stream] : i.wasm_streams) stream->Abort({});
    i.wasm_streams.clear();
    i.context.Reset();
  }
  *i.alive = false;
  // Expires the weak pointer checked by the waker's posted handler, so that handler no longer
  // calls wake() on this Impl.
  i.alive.reset();
  i.completions->close();
  // The termination state was built with this isolate and is also handed to TerminationHandles, so
  // it is detached before Dispose.
  i.termination->detach();
  // The platform has to drop what it keeps for the isolate before the isolate is disposed of.
  v8::platform::NotifyIsolateShutdown(&v8_platform(), i.isolate);
  i.isolate->Dispose();
  i.isolate = nullptr;
}

// A JsValue may outlive the isolate, but the V8 handle in its slot must not. Slots still in use
// are emptied here; those already expired need nothing.
void Runtime::Impl::release_handles() {
  for (auto& weak : slots)
    if (auto slot = weak.lock()) slot->value.Reset();
  slots.clear();
}

// Members are built in declaration order, and it matters: ctx() yields a local handle, which needs
// the isolate entered and the handle scope open. Destruction runs in reverse, leaving the context
// first.
Runtime::Scope::Scope(const Runtime& runtime)
    : isolate_(runtime.impl_->isolate),
      isolate_scope_(isolate_),
      handle_scope_(isolate_),
      context_(runtime.impl_->ctx()),
      context_scope_(context_) {}

// The JsValue owns the slot, and Impl keeps a weak pointer so that release_handles can reach it.
// Expired pointers are swept only when the list size is a multiple of 64: with 64 entries, 60 of
// them expired, 4 remain and the new one makes 5.
JsValue Runtime::keep(v8::Local<v8::Value> value) {
  auto slot = std::make_shared<ValueSlot>();
  slot->value.Reset(impl_->isolate, value);
  auto& slots = impl_->slots;
  if (slots.size() >= 64 && slots.size() % 64 == 0)
    std::erase_if(slots, [](const auto& w) { return w.expired(); });
  slots.push_back(slot);
  return JsValue(std::move(slot));
}

// Tries the stack, then ToString, then ToDetailString. The first two may run page JavaScript that
// throws, so the caught exception is cleared before the next attempt. A stack that is empty or not
// a string counts as missing.
std::string Runtime::Impl::describe(v8::Local<v8::Value> value) {
  v8::TryCatch tc(isolate);
  auto context = ctx();
  if (value->IsObject()) {
    v8::Local<v8::Value> stack;
    if (value.As<v8::Object>()->Get(context, v8::String::NewFromUtf8Literal(isolate, "stack")).ToLocal(&stack) &&
        stack->IsString() && stack.As<v8::String>()->Length() > 0)
      return utf8_of(isolate, stack);
    tc.Reset();
  }
  v8::Local<v8::String> text;
  if (value->ToString(context).ToLocal(&text)) return utf8_of(isolate, text);
  tc.Reset();
  if (value->ToDetailString(context).ToLocal(&text)) return utf8_of(isolate, text);
  return "<unprintable value>";
}

std::string Runtime::exception_text(v8::Local<v8::Value> exception, v8::Local<v8::Message> message) {
  Impl& i = *impl_;
  auto context = i.ctx();
  if (!i.format_exception.IsEmpty()) {
    v8::TryCatch tc(i.isolate);
    v8::Local<v8::Value> argv[] = {exception};
    v8::Local<v8::Value> formatted;
    if (i.format_exception.Get(i.isolate)->Call(context, v8::Undefined(i.isolate), 1, argv).ToLocal(&formatted)) {
      if (formatted->IsString()) return utf8_of(i.isolate, formatted);
    } else if (tc.HasCaught() && !tc.HasTerminated()) {
      // The formatter itself threw: its own exception is now the one described, and its message
      // supplies the location.
      exception = tc.Exception();
      message = tc.Message();
    }
  }
  std::string text = std::string(ft::kUncaught) + i.describe(exception);
  // Text that already contains the location prefix gets no second location.
  if (!message.IsEmpty() && text.find(ft::kLocationPrefix) == std::string::npos) {
    std::string resource = utf8_of(i.isolate, message->GetScriptResourceName());
    int line = message->GetLineNumber(context).FromMaybe(0);
    // V8 counts columns from 0 and the text from 1, so column 4 prints as 5; an unknown column
    // gives -1 + 1 = 0.
    int column = message->GetStartColumn(context).FromMaybe(-1) + 1;
    text += std::string(ft::kLocationPrefix) + resource + ":" + std::to_string(line) + ":" + std::to_string(column);
  }
  return text;
}

CoreError Runtime::Impl::error_from(v8::TryCatch& tc) {
  if (tc.HasTerminated() || isolate->IsExecutionTerminating()) {
    // Clears the termination, so that it does not also end the next script.
    isolate->CancelTerminateExecution();
    drop_ticks(false);
    std::string text(ft::kExecutionTerminated);
    if (heap_limit_hit) text += ": " + std::string(ft::kHeapLimit);
    return CoreError(CoreError::Kind::Terminated, std::move(text));
  }
  if (!tc.HasCaught()) return CoreError(CoreError::Kind::Exception, std::string(ft::kUncaught) + "unknown error");
  return CoreError(CoreError::Kind::Exception, self->exception_text(tc.Exception(), tc.Message()));
}

Result<JsValue, CoreError> Runtime::execute_script(std::string_view name, std::string_view code) {
  auto ran = run_classic(name, code, false);
  if (!ran) return Err(std::move(ran).error());
  // Only a call with unless_module set can succeed with an empty optional, so there is a value to
  // dereference here.
  return std::move(*ran.value());
}

Result<std::optional<JsValue>, CoreError> Runtime::execute_script_unless_module(std::string_view name,
                                                                                std::string_view code) {
  return run_classic(name, code, true);
}

Result<std::optional<JsValue>, CoreError> Runtime::run_classic(std::string_view name, std::string_view code,
                                                               bool unless_module) {
  Scope scope(*this);
  Impl& i = *impl_;
  v8::TryCatch tc(i.isolate);
  v8::Local<v8::String> source, resource;
  // Lengths are passed explicitly because a string_view need not end in a NUL.
  if (!v8::String::NewFromUtf8(i.isolate, code.data(), v8::NewStringType::kNormal, static_cast<int>(code.size()))
           .ToLocal(&source) ||
      !v8::String::NewFromUtf8(i.isolate, name.data(), v8::NewStringType::kNormal, static_cast<int>(name.size()))
           .ToLocal(&resource))
    return Err(CoreError::setup("Script '" + std::string(name) + "' is too large"));
  v8::ScriptOrigin origin(i.isolate, resource);
  v8::Local<v8::Script> script;
  if (!v8::Script::Compile(scope.context(), source, &origin).ToLocal(&script)) {
    // This classic error is taken before tc is reset, and is the one reported when the code is no
    // module either. "import 'x'" compiles as a module and gives an empty optional; "var 1" fails
    // both ways and gives the classic syntax error. A termination says nothing about the syntax,
    // so it is returned without the second attempt.
    CoreError failure = i.error_from(tc);
    if (!unless_module || failure.kind() == CoreError::Kind::Terminated) return Err(std::move(failure));
    tc.Reset();
    // The final true marks the source as a module, which CompileModule requires.
    v8::ScriptOrigin module_origin(i.isolate, resource, 0, 0, false, -1, v8::Local<v8::Value>(), false, false, true);
    v8::ScriptCompiler::Source module_source(source, module_origin);
    if (v8::ScriptCompiler::CompileModule(i.isolate, &module_source).IsEmpty()) return Err(std::move(failure));
    return std::optional<JsValue>();
  }
  v8::Local<v8::Value> result;
  if (!script->Run(scope.context()).ToLocal(&result)) return Err(i.error_from(tc));
  // keep() gives the result a handle that survives the Scope, whose local handles end on return.
  return std::optional<JsValue>(keep(result));
}

OpState& Runtime::op_state() { return impl_->op_state; }
ResourceTable& Runtime::resources() { return impl_->resources; }
boost::asio::io_context& Runtime::io_context() { return *impl_->io; }
const std::shared_ptr<ModuleLoader>& Runtime::loader() const { return impl_->loader; }
RequestScope Runtime::begin_request() { return RequestScope(impl_->termination); }
TerminationHandle Runtime::termination_handle() const { return TerminationHandle(impl_->termination); }
bool Runtime::needs_restart() const { return impl_->needs_restart; }
v8::Isolate* Runtime::isolate() const { return impl_->isolate; }
v8::Local<v8::Context> Runtime::context() const { return impl_->ctx(); }

}  // namespace kelp::runtime
