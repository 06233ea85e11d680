/*
 * Hosts the JavaScript transpiler in a V8 isolate with a capped heap. create builds the isolate
 * and context, runs the bundle and keeps its two entry functions, which call then invokes with
 * strings. Near the heap limit a callback marks the isolate broken and terminates the running
 * script, so the caller gets an error text and can replace the isolate. Garbage is collected after
 * a set amount of source text, counted across call and module_compile_error. Each public operation
 * enters the isolate for its own duration.
 */
#include "runtime/transpiler/transpiler_isolate.h"

#include <v8.h>

#include <cstdint>

#include "runtime/core/platform.h"
#include "runtime/transpiler/bundle.h"
#include "runtime/transpiler/code_cache.h"

namespace kelp::runtime::transpiler {

namespace {

// Inputs may be 50 MiB; the heap is allowed to grow well beyond that, and a
// source that needs more is refused instead of ending the process.
constexpr std::size_t kHeapLimit = std::size_t{3} << 30;

v8::Local<v8::String> to_v8(v8::Isolate* isolate, std::string_view s) {
  // The explicit length means the view needs no terminating zero, and zeros inside the text are
  // kept.
  return v8::String::NewFromUtf8(isolate, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
      .ToLocalChecked();
}

std::string to_std(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  v8::String::Utf8Value text(isolate, value);
  // Utf8Value holds null when the conversion to a string throws; that becomes empty text.
  return *text ? std::string(*text, static_cast<std::size_t>(text.length())) : std::string();
}

// Enters the isolate, a handle scope and the context.
class Entered {
 public:
  Entered(v8::Isolate* isolate, const v8::Global<v8::Context>& context)
      : isolate_scope_(isolate), handle_scope_(isolate), context_(context.Get(isolate)), context_scope_(context_) {}
  v8::Local<v8::Context> context() const { return context_; }

 private:
  // The order of these members matters: they are constructed top to bottom and destroyed in
  // reverse. The context handle needs an open handle scope, which in turn needs the isolate
  // entered.
  v8::Isolate::Scope isolate_scope_;
  v8::HandleScope handle_scope_;
  v8::Local<v8::Context> context_;
  v8::Context::Scope context_scope_;
};

}  // namespace

struct TranspilerIsolate::Impl {
  // V8 uses this allocator until the isolate is disposed. The destructor's body disposes it before
  // members are destroyed, so the allocator outlives it.
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator{v8::ArrayBuffer::Allocator::NewDefaultAllocator()};
  v8::Isolate* isolate = nullptr;
  v8::Global<v8::Context> context;
  v8::Global<v8::Function> transpile_module;
  v8::Global<v8::Function> transform_component;
  // Never cleared: once set, the isolate is finished even if a later script would succeed.
  bool out_of_memory = false;
  // Source bytes handled since the last full collection. What each call
  // leaves is garbage, but the heap may grow to its (large) limit before V8
  // collects it on its own: a component posted again and again would grow
  // the process by its size each time.
  std::size_t since_collection = 0;
  // Needs the isolate entered. It runs before a call's own strings are made, so a collection
  // clears what earlier calls left. With two 5 MiB sources, the first brings the count to 5 MiB
  // and does nothing; the second reaches 10, past the 8 MiB mark, so it collects and restarts from
  // 0.
  void handled(std::size_t bytes) {
    since_collection += bytes;
    if (since_collection < kCollectEvery) return;
    since_collection = 0;
    isolate->LowMemoryNotification();
  }
  static constexpr std::size_t kCollectEvery = std::size_t{8} << 20;

  ~Impl() {
    if (!isolate) return;
    // Global handles must be released while their isolate still exists.
    transpile_module.Reset();
    transform_component.Reset();
    context.Reset();
    isolate->Dispose();
  }

  // V8 calls this when the heap is nearly full, and would end the process if the limit were not
  // raised. Termination only takes effect as the script unwinds, so the first call returns 3 GiB
  // plus 256 MiB to allow for that.
  static std::size_t near_heap_limit(void* data, std::size_t current, std::size_t) {
    auto* self = static_cast<Impl*>(data);
    self->out_of_memory = true;
    self->isolate->TerminateExecution();
    // Room to unwind; the isolate is replaced afterwards.
    return current + (std::size_t{256} << 20);
  }

  // The thrown value's text with its position, as the engine shows it.
  std::string exception_text(v8::TryCatch& tc) {
    // Running out of memory also shows up as a termination, so it is tested first to give the more
    // exact text.
    if (out_of_memory) return "Transpiler ran out of memory";
    if (tc.HasTerminated()) return "Transpiler execution terminated";
    std::string text = to_std(isolate, tc.Exception());
    auto message = tc.Message();
    if (!message.IsEmpty()) {
      auto ctx = context.Get(isolate);
      int line = message->GetLineNumber(ctx).FromMaybe(0);
      int column = message->GetStartColumn(ctx).FromMaybe(0);
      if (line > 0) text += " (" + std::to_string(line) + ":" + std::to_string(column + 1) + ")";
    }
    return text;
  }

  // Runs the bundle and reads its entry points.
  Result<void, std::string> find_entry_points() {
    v8::HandleScope hs(isolate);
    auto ctx = context.Get(isolate);
    v8::Context::Scope cs(ctx);
    auto key = to_v8(isolate, kEntryPoints);
    if (auto ran = run_bundle(isolate, ctx, bundle_code_cache()); !ran) return Err(std::move(ran).error());
    v8::Local<v8::Value> entries;
    if (!ctx->Global()->Get(ctx, key).ToLocal(&entries) || !entries->IsObject())
      return Err(std::string("transpiler bundle lacks its entry points"));
    auto get = [&](std::string_view name, v8::Global<v8::Function>& out) {
      v8::Local<v8::Value> fn;
      if (!entries.As<v8::Object>()->Get(ctx, to_v8(isolate, name)).ToLocal(&fn) || !fn->IsFunction()) return false;
      // A global handle keeps the function alive after this method's handle scope closes.
      out.Reset(isolate, fn.As<v8::Function>());
      return true;
    };
    if (!get("transpileModule", transpile_module) || !get("transformComponent", transform_component))
      return Err(std::string("transpiler bundle lacks its entry points"));
    return Ok{};
  }
};

TranspilerIsolate::TranspilerIsolate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TranspilerIsolate::~TranspilerIsolate() = default;

Result<std::unique_ptr<TranspilerIsolate>, std::string> TranspilerIsolate::create() {
  initialize_v8();
  auto impl = std::make_unique<Impl>();
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = impl->allocator.get();
  params.constraints.ConfigureDefaultsFromHeapSize(0, kHeapLimit);
  params.constraints.set_initial_young_generation_size_in_bytes(std::size_t{32} << 20);
  impl->isolate = v8::Isolate::New(params);
  // The callback keeps this raw pointer. Moving the unique_ptr later does not move the Impl, so
  // the pointer stays valid.
  impl->isolate->AddNearHeapLimitCallback(&Impl::near_heap_limit, impl.get());
  {
    // These scopes close before impl is destroyed, also on the early return; V8 does not allow
    // disposing an isolate that is still entered.
    v8::Isolate::Scope is(impl->isolate);
    v8::HandleScope hs(impl->isolate);
    impl->context.Reset(impl->isolate, v8::Context::New(impl->isolate));
    auto loaded = impl->find_entry_points();
    if (!loaded) return Err(std::move(loaded).error());
  }
  return std::unique_ptr<TranspilerIsolate>(new TranspilerIsolate(std::move(impl)));
}

bool TranspilerIsolate::broken() const { return impl_->out_of_memory; }

Result<std::string, std::string> TranspilerIsolate::call(Entry entry, std::string_view source,
                                                         std::string_view argument) {
  auto* isolate = impl_->isolate;
  Entered entered(isolate, impl_->context);
  impl_->handled(source.size() + argument.size());
  auto ctx = entered.context();
  v8::TryCatch tc(isolate);
  auto fn = (entry == Entry::TranspileModule ? impl_->transpile_module : impl_->transform_component).Get(isolate);
  v8::Local<v8::Value> args[] = {to_v8(isolate, source), to_v8(isolate, argument)};
  v8::Local<v8::Value> out;
  // The flag is tested as well because a script can hit the limit and still return before the
  // termination reaches it.
  if (!fn->Call(ctx, ctx->Global(), 2, args).ToLocal(&out) || impl_->out_of_memory) {
    auto text = impl_->exception_text(tc);
    // Ends the termination state so that it does not carry over into the next script run here.
    if (tc.HasTerminated()) isolate->CancelTerminateExecution();
    return Err(std::move(text));
  }
  return to_std(isolate, out);
}

std::optional<std::string> TranspilerIsolate::module_compile_error(std::string_view code) {
  auto* isolate = impl_->isolate;
  Entered entered(isolate, impl_->context);
  impl_->handled(code.size());
  v8::TryCatch tc(isolate);
  // The last argument marks the source as a module, which CompileModule requires. Zero offsets
  // keep reported positions equal to those in the text.
  v8::ScriptOrigin origin(isolate, to_v8(isolate, "module.js"), 0, 0, false, -1, v8::Local<v8::Value>(), false,
                          false, true);
  v8::ScriptCompiler::Source source(to_v8(isolate, code), origin);
  // Compiling neither resolves imports nor runs code, so an import of a missing module is no error
  // here.
  if (!v8::ScriptCompiler::CompileModule(isolate, &source, v8::ScriptCompiler::kNoCompileOptions).IsEmpty())
    return std::nullopt;
  auto text = impl_->exception_text(tc);
  if (tc.HasTerminated()) isolate->CancelTerminateExecution();
  return text;
}

std::vector<std::string> TranspilerIsolate::global_names() {
  auto* isolate = impl_->isolate;
  // A context of its own: the bundle's top-level names live in the other.
  v8::Isolate::Scope is(isolate);
  v8::HandleScope hs(isolate);
  auto ctx = v8::Context::New(isolate);
  v8::Context::Scope cs(ctx);
  std::vector<std::string> names;
  v8::Local<v8::Array> keys;
  // ALL_PROPERTIES is needed because built-ins such as Array are not enumerable. It also brings in
  // symbols, which the string test in the loop drops.
  if (!ctx->Global()
           ->GetPropertyNames(ctx, v8::KeyCollectionMode::kIncludePrototypes, v8::ALL_PROPERTIES,
                              v8::IndexFilter::kSkipIndices)
           .ToLocal(&keys))
    return names;
  for (uint32_t i = 0; i < keys->Length(); ++i) {
    v8::Local<v8::Value> key;
    if (keys->Get(ctx, i).ToLocal(&key) && key->IsString()) names.push_back(to_std(isolate, key));
  }
  return names;
}

}  // namespace kelp::runtime::transpiler
