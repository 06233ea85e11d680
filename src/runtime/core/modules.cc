// ES modules: the module map, loading through the loader, instantiation,
// evaluation, namespaces, dynamic import() and import.meta.
#include <deque>
#include <unordered_set>

#include "runtime/core/binding.h"
#include "runtime/core/runtime_impl.h"

namespace kelp::runtime {

namespace ft = failure_text;

namespace {

std::string std_string(v8::Isolate* isolate, v8::Local<v8::Value> v) { return *v8::String::Utf8Value(isolate, v); }

// V8 calls this for imports while load_graph instantiates. The loader is not asked: the URL comes
// from what load_graph stored in the referrer's record for this specifier, so dependencies must be
// compiled and registered before InstantiateModule runs.
v8::MaybeLocal<v8::Module> resolve_static(v8::Local<v8::Context> context, v8::Local<v8::String> specifier,
                                          v8::Local<v8::FixedArray>, v8::Local<v8::Module> referrer) {
  auto* isolate = context->GetIsolate();
  auto& impl = Runtime::Impl::from(isolate);
  std::string spec = std_string(isolate, specifier);
  if (ModuleRecord* rec = impl.find_record(referrer)) {
    auto it = rec->resolved.find(spec);
    if (it != rec->resolved.end()) {
      auto id = impl.module_ids.find(it->second);
      if (id != impl.module_ids.end()) return impl.modules[id->second].module.Get(isolate);
    }
  }
  isolate->ThrowException(v8::Exception::Error(v8_string(isolate, "Cannot resolve module '" + spec + "'")));
  return {};
}

// The referrer is the module's own URL, which init_import_meta bound to the function as its data,
// so the function still resolves correctly when detached from import.meta.
void import_meta_resolve(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* isolate = info.GetIsolate();
  auto& impl = Runtime::Impl::from(isolate);
  std::string referrer = std_string(isolate, info.Data());
  v8::Local<v8::String> spec;
  if (!info[0]->ToString(isolate->GetCurrentContext()).ToLocal(&spec)) return;
  std::string specifier = std_string(isolate, spec);
  // A loader may answer import.meta.resolve differently from a plain import, so it is asked
  // directly. Extension specifiers, and instances without a loader, take the common path below.
  if (!specifier.starts_with("ext:") && impl.loader) {
    auto r = impl.loader->import_meta_resolve(specifier, referrer);
    if (!r) {
      isolate->ThrowException(impl.make_op_error(OpError::of_class(r.error().class_name, r.error().message)));
      return;
    }
    info.GetReturnValue().Set(v8_string(isolate, r.value()));
    return;
  }
  auto r = impl.resolve_specifier(specifier, referrer, ResolutionKind::DynamicImport);
  if (!r) {
    isolate->ThrowException(r.error());
    return;
  }
  info.GetReturnValue().Set(v8_string(isolate, r.value()));
}

// V8 calls this the first time a module uses import.meta. For a module without a record nothing is
// added to the object.
void init_import_meta(v8::Local<v8::Context> context, v8::Local<v8::Module> module, v8::Local<v8::Object> meta) {
  auto* isolate = context->GetIsolate();
  auto& impl = Runtime::Impl::from(isolate);
  ModuleRecord* rec = impl.find_record(module);
  if (!rec) return;
  auto url = v8_string(isolate, rec->url);
  discard(meta->CreateDataProperty(context, v8_string(isolate, "url"), url));
  v8::Local<v8::Function> resolve;
  if (v8::Function::New(context, import_meta_resolve, url).ToLocal(&resolve))
    discard(meta->CreateDataProperty(context, v8_string(isolate, "resolve"), resolve));
}

// import(): the work happens on the next loop turn, never inside V8's call.
v8::MaybeLocal<v8::Promise> import_dynamic(v8::Local<v8::Context> context, v8::Local<v8::Data>,
                                           v8::Local<v8::Value> resource_name, v8::Local<v8::String> specifier,
                                           v8::Local<v8::FixedArray>) {
  auto* isolate = context->GetIsolate();
  auto& impl = Runtime::Impl::from(isolate);
  v8::Local<v8::Promise::Resolver> resolver;
  if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) return {};
  // Locals die when this callback returns, so what the deferred task needs is copied or put in a
  // Global first. A Global cannot be copied; the shared pointer around it lets the task be copied.
  auto held = std::make_shared<v8::Global<v8::Promise::Resolver>>(isolate, resolver);
  std::string spec = std_string(isolate, specifier);
  std::string referrer = resource_name.IsEmpty() ? std::string() : std_string(isolate, resource_name);
  ++impl.pending_imports;
  impl.push_ready([&impl, held, spec, referrer] {
    // Counted down before anything can return early, so each exit below leaves the count balanced.
    --impl.pending_imports;
    auto* isolate = impl.isolate;
    auto context = impl.ctx();
    auto resolver = held->Get(isolate);
    held->Reset();
    auto url = impl.resolve_specifier(spec, referrer, ResolutionKind::DynamicImport);
    if (!url) {
      discard(resolver->Reject(context, url.error()));
      return;
    }
    auto id = impl.load_graph(url.value());
    if (!id) {
      discard(resolver->Reject(context, id.error()));
      return;
    }
    ModuleRecord& rec = impl.modules[id.value()];
    auto module = rec.module.Get(isolate);
    // load_graph also returns modules whose earlier evaluation failed. Importing a broken module
    // twice therefore rejects twice with the same stored exception, without running its code
    // again.
    if (module->GetStatus() == v8::Module::kErrored) {
      discard(resolver->Reject(context, module->GetException()));
      return;
    }
    v8::TryCatch tc(isolate);
    v8::Local<v8::Value> evaluation;
    if (!module->Evaluate(context).ToLocal(&evaluation)) {
      if (tc.HasTerminated()) {
        // A termination is not a JavaScript error to give to the page: it is passed outward and
        // the promise stays unsettled.
        tc.ReThrow();
        return;
      }
      discard(resolver->Reject(context, tc.Exception()));
      return;
    }
    rec.evaluated = true;
    // A settled evaluation (no top-level await) answers at once: resolving
    // with a promise would look up its `then`, which page code may have
    // replaced.
    if (evaluation->IsPromise()) {
      auto settled = evaluation.As<v8::Promise>();
      if (settled->State() == v8::Promise::kFulfilled) {
        discard(resolver->Resolve(context, module->GetModuleNamespace()));
        return;
      }
      if (settled->State() == v8::Promise::kRejected) {
        // Handed on to the import's promise: not an unhandled rejection.
        settled->MarkAsHandled();
        // The rejection may have been queued while Evaluate ran, before it was marked as handled,
        // so the queued entry must go too.
        std::erase_if(impl.rejections, [&](const PendingRejection& r) { return r.promise == settled; });
        discard(resolver->Reject(context, settled->Result()));
        return;
      }
    }
    // A top-level await that is still pending gets here. The bootstrap's hook receives the
    // evaluation and the namespace, and its result settles the import. On termination neither
    // branch runs.
    v8::Local<v8::Value> argv[] = {evaluation, module->GetModuleNamespace()};
    v8::Local<v8::Value> chained;
    if (impl.then_namespace.Get(isolate)->Call(context, v8::Undefined(isolate), 2, argv).ToLocal(&chained))
      discard(resolver->Resolve(context, chained));
    else if (tc.HasCaught() && !tc.HasTerminated())
      discard(resolver->Reject(context, tc.Exception()));
  });
  impl.wake();
  return resolver->GetPromise();
}

}  // namespace

void install_isolate_callbacks(v8::Isolate* isolate) {
  isolate->SetHostImportModuleDynamicallyCallback(import_dynamic);
  isolate->SetHostInitializeImportMetaObjectCallback(init_import_meta);
}

// Identity hashes are not unique, so the hash only narrows the search and comparing handles
// decides. With two modules under hash 77, both may be tried and just the identical one is
// returned.
ModuleRecord* Runtime::Impl::find_record(v8::Local<v8::Module> module) {
  auto [begin, end] = module_by_hash.equal_range(module->GetIdentityHash());
  for (auto it = begin; it != end; ++it)
    if (modules[it->second].module == module) return &modules[it->second];
  return nullptr;
}

Result<std::string, v8::Local<v8::Value>> Runtime::Impl::resolve_specifier(std::string_view specifier,
                                                                            std::string_view referrer,
                                                                            ResolutionKind kind) {
  if (specifier.starts_with("ext:")) {
    if (extension_sources.count(std::string(specifier))) return std::string(specifier);
    return Err(make_op_error(OpError::type_error(std::string(ft::kModuleNotFound) + ": '" + std::string(specifier) + "'")));
  }
  if (!loader)
    return Err(make_op_error(OpError::type_error("No module loader to resolve '" + std::string(specifier) + "'")));
  auto r = loader->resolve(specifier, referrer, kind);
  if (!r) return Err(make_op_error(OpError::of_class(r.error().class_name, r.error().message)));
  return std::move(r).value();
}

// Brings a root module and its static imports to the instantiated state without running them, and
// returns the root's id. The queue first fetches, compiles and registers modules, then V8 links
// them through resolve_static. An empty error value means there is no exception to report, as
// after a termination.
Result<ModuleId, v8::Local<v8::Value>> Runtime::Impl::load_graph(std::string_view root_url) {
  std::string root(root_url);
  if (auto it = module_ids.find(root); it != module_ids.end()) {
    // Past kUninstantiated the graph below the root was linked already, so there is nothing to
    // walk. A root left registered but uninstantiated by a failed attempt goes through the walk
    // again.
    if (modules[it->second].module.Get(isolate)->GetStatus() != v8::Module::kUninstantiated) return it->second;
  }
  auto context = ctx();
  // Fetch and compile the graph breadth first (no native recursion).
  std::unordered_set<std::string> visited;
  std::deque<std::pair<std::string, std::string>> queue{{root, ""}};  // url, referrer
  while (!queue.empty()) {
    auto [url, referrer] = std::move(queue.front());
    queue.pop_front();
    // Handling a URL once ends import cycles and merges shared dependencies: if b and c both
    // import d, d is queued twice and the second entry is dropped here.
    if (!visited.insert(url).second) continue;
    // Modules compiled earlier are reused, but their imports are still queued below. If a was
    // registered and loading its import b failed, the next attempt skips a here and fetches b
    // again.
    if (!module_ids.count(url)) {
      std::string code;
      if (url.starts_with("ext:")) {
        auto src = extension_sources.find(url);
        if (src == extension_sources.end())
          return Err(make_op_error(OpError::type_error(std::string(ft::kModuleNotFound) + ": '" + url + "'")));
        code = src->second;
        if (transpile) {
          auto t = transpile(url, code);
          if (!t) return Err(make_op_error(OpError::error(t.error())));
          code = std::move(t).value();
        }
      } else {
        if (!loader) return Err(make_op_error(OpError::type_error("No module loader to load '" + url + "'")));
        auto loaded = loader->load(url, referrer.empty() ? std::nullopt : std::optional<std::string_view>(referrer),
                                   false);
        if (!loaded) return Err(make_op_error(OpError::of_class(loaded.error().class_name, loaded.error().message)));
        code = std::move(loaded.value().code);
      }
      v8::TryCatch tc(isolate);
      // The URL becomes the resource name, which V8 later hands to import_dynamic as the referrer.
      // The final true marks the source as a module, which CompileModule requires.
      v8::ScriptOrigin origin(isolate, v8_string(isolate, url), 0, 0, false, -1, v8::Local<v8::Value>(), false,
                              false, true);
      v8::ScriptCompiler::Source source(v8_string(isolate, code), origin);
      v8::Local<v8::Module> module;
      if (!v8::ScriptCompiler::CompileModule(isolate, &source).ToLocal(&module)) {
        if (tc.HasTerminated()) return Err(v8::Local<v8::Value>());
        return Err(tc.Exception());
      }
      ModuleRecord rec;
      rec.url = url;
      rec.module.Reset(isolate, module);
      auto requests = module->GetModuleRequests();
      for (int n = 0; n < requests->Length(); ++n) {
        auto request = requests->Get(context, n).As<v8::ModuleRequest>();
        std::string spec = std_string(isolate, request->GetSpecifier());
        // Imports resolve relative to this module's URL. The record is stored only after all of
        // them resolve, so a failure here leaves no half-filled record in the maps.
        auto resolved = resolve_specifier(spec, url, ResolutionKind::Import);
        if (!resolved) return Err(resolved.error());
        rec.resolved[spec] = std::move(resolved).value();
      }
      // The id is the index the record is about to get: with three records present, the new one
      // has id 3.
      ModuleId id = modules.size();
      modules.push_back(std::move(rec));
      module_ids.emplace(url, id);
      module_by_hash.emplace(module->GetIdentityHash(), id);
    }
    for (const auto& [spec, dep] : modules[module_ids[url]].resolved) queue.emplace_back(dep, url);
  }
  ModuleId id = module_ids[root];
  v8::TryCatch tc(isolate);
  auto module = modules[id].module.Get(isolate);
  if (!module->InstantiateModule(context, resolve_static).FromMaybe(false)) {
    if (tc.HasTerminated() || !tc.HasCaught()) return Err(v8::Local<v8::Value>());
    return Err(tc.Exception());
  }
  return id;
}

// Turns load_graph's JavaScript error into a CoreError with text. An empty error has no value to
// format, so this outer TryCatch supplies the error instead.
Result<ModuleId, CoreError> Runtime::Impl::load_module_graph(std::string_view url) {
  v8::TryCatch tc(isolate);
  auto r = load_graph(url);
  if (r) return r.value();
  if (r.error().IsEmpty()) return Err(error_from(tc));
  return Err(CoreError(CoreError::Kind::Exception, self->exception_text(r.error(), v8::Exception::CreateMessage(isolate, r.error()))));
}

// Starts a linked module and returns the promise of its outcome, which may already be settled. A
// module that ran as a dependency of another has status kEvaluated and is refused, as is one
// started by import().
Result<v8::Local<v8::Promise>, CoreError> Runtime::Impl::start_evaluation(ModuleId id) {
  if (id >= modules.size() || modules[id].module.IsEmpty()) return Err(CoreError::setup("Unknown module id " + std::to_string(id)));
  ModuleRecord& rec = modules[id];
  auto module = rec.module.Get(isolate);
  auto status = module->GetStatus();
  if (rec.evaluated || status >= v8::Module::kEvaluating)
    return Err(CoreError::setup(std::string(ft::kModuleAlreadyEvaluated) + ": " + rec.url));
  if (status != v8::Module::kInstantiated) return Err(CoreError::setup("Module is not instantiated: " + rec.url));
  // Set before the code runs, so a failed start counts too and cannot be repeated.
  rec.evaluated = true;
  v8::TryCatch tc(isolate);
  v8::Local<v8::Value> result;
  if (!module->Evaluate(ctx()).ToLocal(&result)) return Err(error_from(tc));
  auto promise = result.As<v8::Promise>();
  // The caller reports the outcome; the rejection is not "unhandled".
  promise->MarkAsHandled();
  std::erase_if(rejections, [&](const PendingRejection& r) { return r.promise == promise; });
  return promise;
}

Result<ModuleId, CoreError> Runtime::load_side_module(std::string_view url) {
  Scope scope(*this);
  return impl_->load_module_graph(url);
}

std::optional<ModuleId> Runtime::find_module(std::string_view url) const {
  auto it = impl_->module_ids.find(std::string(url));
  if (it == impl_->module_ids.end()) return std::nullopt;
  return it->second;
}

// Drops matching modules so that a later load of the same URL compiles afresh. Their emptied slots
// stay because ids are indexes: after id 2 of five is forgotten, 3 and 4 keep their meaning and
// the next module gets 5.
std::size_t Runtime::forget_modules(const std::function<bool(std::string_view)>& match) {
  Impl& i = *impl_;
  std::size_t count = 0;
  for (ModuleId id = 0; id < i.modules.size(); ++id) {
    ModuleRecord& rec = i.modules[id];
    if (rec.module.IsEmpty() || !match(rec.url)) continue;
    // The URL is the map key, so it is used here before it is cleared.
    i.module_ids.erase(rec.url);
    std::erase_if(i.module_by_hash, [id](const auto& entry) { return entry.second == id; });
    rec.module.Reset();
    rec.resolved.clear();
    rec.url.clear();
    ++count;
  }
  // Released modules are large and come one after another (a component
  // posted again and again): collected now rather than when the heap nears
  // its limit, so the process stays at its size.
  if (count > 0) i.isolate->MemoryPressureNotification(v8::MemoryPressureLevel::kModerate);
  return count;
}

Result<JsValue, CoreError> Runtime::module_namespace(ModuleId id) {
  Scope scope(*this);
  Impl& i = *impl_;
  if (id >= i.modules.size() || i.modules[id].module.IsEmpty())
    return Err(CoreError::setup("Unknown module id " + std::to_string(id)));
  auto module = i.modules[id].module.Get(i.isolate);
  if (module->GetStatus() < v8::Module::kInstantiated)
    return Err(CoreError::setup("Module is not instantiated: " + i.modules[id].url));
  return keep(module->GetModuleNamespace());
}

// Runs a module and drives the event loop until its promise settles. The scope closes before the
// co_await and a new one opens after it, so no local handle crosses the suspension; the Global
// carries the promise over.
boost::asio::awaitable<Result<void, CoreError>> Runtime::evaluate_module(ModuleId id) {
  Impl& i = *impl_;
  auto promise = std::make_shared<v8::Global<v8::Promise>>();
  {
    Scope scope(*this);
    auto started = i.start_evaluation(id);
    if (!started) co_return Err(started.error());
    promise->Reset(i.isolate, started.value());
  }
  // The loop calls this after the first scope has closed, so it opens a handle scope of its own.
  auto settled = [&i, promise] {
    v8::HandleScope hs(i.isolate);
    return promise->Get(i.isolate)->State() != v8::Promise::kPending;
  };
  auto run = co_await run_loop_until(settled);
  Scope scope(*this);
  auto p = promise->Get(i.isolate);
  promise->Reset();
  if (!run) co_return Err(run.error());
  if (p->State() == v8::Promise::kRejected) {
    auto reason = p->Result();
    co_return Err(CoreError(CoreError::Kind::Exception,
                            exception_text(reason, v8::Exception::CreateMessage(i.isolate, reason))));
  }
  // The loop ended without an error while the promise is still open, so waiting longer here would
  // not settle it.
  if (p->State() == v8::Promise::kPending)
    co_return Err(CoreError::setup(std::string(ft::kTopLevelAwaitStalled) + ": " + i.modules[id].url));
  co_return Ok{};
}

}  // namespace kelp::runtime
