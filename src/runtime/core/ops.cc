// Op dispatch: the functions on Kelp.core.ops, op errors and async-op
// completion.
#include <cstdio>
#include <cstdlib>

#include <boost/asio/post.hpp>

#include "runtime/core/runtime_impl.h"

namespace kelp::runtime {

// Connects JavaScript calls to native ops and carries their results back. make_ops_object builds a
// function per registered op; calling it lands in sync_op, which returns or throws at once, or in
// async_op, which returns a promise and files its resolver under a new id. The PendingOp given to
// the op carries that id: settling it goes through CompletionQueue::post to the io_context and
// from there to settle_op, which looks the resolver up. The id is the only link between both
// sides, so a settlement whose id is gone has no effect.
OpState& OpCall::state() const { return runtime_.op_state(); }
ResourceTable& OpCall::resources() const { return runtime_.resources(); }

Result<std::string, OpError> OpCall::string_arg(int i) const {
  v8::Local<v8::String> s;
  if (!arg(i)->ToString(context()).ToLocal(&s)) return Err(OpError::pending_exception());
  return std::string(*v8::String::Utf8Value(isolate(), s));
}

Result<double, OpError> OpCall::number_arg(int i) const {
  if (!arg(i)->IsNumber()) return Err(OpError::type_error("expected number"));
  return arg(i).As<v8::Number>()->Value();
}

std::vector<OpDecl> core_ops() {
  // Ends the process unless an extension's middleware replaces it.
  auto panic = [](OpCall& call) -> OpResult {
    auto msg = call.string_arg(0);
    std::fprintf(stderr, "panicked: %s\n", msg ? msg.value().c_str() : "<unprintable>");
    std::abort();
  };
  return {OpDecl::make_sync("op_panic", panic)};
}

// Calls build_error with the class name and message. When none is set or the call throws, the
// result is a plain Error carrying only the message; the inner TryCatch keeps that throw from
// reaching the op's caller.
v8::Local<v8::Value> Runtime::Impl::make_op_error(const OpError& error) {
  v8::EscapableHandleScope scope(isolate);
  auto context = ctx();
  auto message = v8::String::NewFromUtf8(isolate, error.message.c_str()).FromMaybe(v8::String::Empty(isolate));
  if (!build_error.IsEmpty()) {
    v8::TryCatch tc(isolate);
    v8::Local<v8::Value> argv[] = {
        v8::String::NewFromUtf8(isolate, error.class_name.c_str()).FromMaybe(v8::String::Empty(isolate)), message};
    v8::Local<v8::Value> built;
    if (build_error.Get(isolate)->Call(context, v8::Undefined(isolate), 2, argv).ToLocal(&built))
      return scope.Escape(built);
  }
  return scope.Escape(v8::Exception::Error(message));
}

namespace {

// A C++ exception must not unwind through V8's frames: it becomes the op's
// error instead.
template <class Call>
auto guarded(const std::string& op, Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    return Err(OpError::error("Internal error in " + op + ": " + e.what()));
  } catch (...) {
    return Err(OpError::error("Internal error in " + op));
  }
}

void sync_op(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* entry = static_cast<OpEntry*>(info.Data().As<v8::External>()->Value());
  OpCall call(*entry->impl->self, info);
  OpResult r = guarded(entry->decl.name, [&] { return entry->decl.sync(call); });
  // With exception_pending set nothing is thrown here: returning to V8 lets the exception already
  // raised reach the caller.
  if (r) {
    info.GetReturnValue().Set(r.value());
  } else if (!r.error().exception_pending) {
    info.GetIsolate()->ThrowException(entry->impl->make_op_error(r.error()));
  }
}

void async_op(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* entry = static_cast<OpEntry*>(info.Data().As<v8::External>()->Value());
  Runtime::Impl& impl = *entry->impl;
  auto* isolate = info.GetIsolate();
  auto context = isolate->GetCurrentContext();
  v8::Local<v8::Promise::Resolver> resolver;
  if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) return;
  std::uint64_t id = impl.next_op_id++;
  impl.op_promises.emplace(id, v8::Global<v8::Promise::Resolver>(isolate, resolver));
  if (!entry->decl.keeps_loop_alive) impl.unref_ops.insert(id);
  else impl.track_op(id, true);
  // Set before the op runs, so an ordinary failure to start also reaches JavaScript as a rejected
  // promise, not as a synchronous throw.
  info.GetReturnValue().Set(resolver->GetPromise());

  v8::TryCatch tc(isolate);
  OpCall call(*impl.self, info);
  auto r = guarded(entry->decl.name, [&] { return entry->decl.async(call, PendingOp(impl.completions, id)); });
  // The op has started, so its PendingOp now decides the promise; an exception left behind is
  // passed on to the caller.
  if (r) {
    if (tc.HasCaught()) tc.ReThrow();
    return;
  }
  if (tc.HasTerminated()) {
    tc.ReThrow();
    return;
  }
  // Failed before it started: reject now; a later completion finds no promise.
  v8::Local<v8::Value> reason =
      r.error().exception_pending && tc.HasCaught() ? tc.Exception() : impl.make_op_error(r.error());
  tc.Reset();
  // A PendingOp destroyed unsettled has already posted its own rejection for this id. That handler
  // runs later on the io_context and finds no entry, so the promise keeps the more precise reason
  // given here.
  impl.op_promises.erase(id);
  impl.unref_ops.erase(id);
  impl.track_op(id, false);
  discard(resolver->Reject(context, reason));
}

void settle_op(Runtime::Impl& impl, std::uint64_t id, const OpProducer& producer) {
  auto it = impl.op_promises.find(id);
  if (it == impl.op_promises.end()) return;
  auto* isolate = impl.isolate;
  auto context = impl.ctx();
  auto resolver = it->second.Get(isolate);
  // Erased before the producer runs, so a second completion for this id does nothing.
  impl.op_promises.erase(it);
  impl.unref_ops.erase(id);
  // What the settled promise's reactions start is the op starter's work.
  if (auto tag = impl.op_tags.find(id); tag != impl.op_tags.end()) impl.work_tag = tag->second;
  impl.track_op(id, false);
  v8::TryCatch tc(isolate);
  // A null producer stands for undefined; resolve_undefined relies on this.
  OpResult r = producer ? producer(isolate, context) : OpResult(v8::Undefined(isolate).As<v8::Value>());
  if (tc.HasTerminated()) {
    tc.ReThrow();
    return;
  }
  if (r) {
    discard(resolver->Resolve(context, r.value()));
  } else {
    v8::Local<v8::Value> reason =
        r.error().exception_pending && tc.HasCaught() ? tc.Exception() : impl.make_op_error(r.error());
    tc.Reset();
    discard(resolver->Reject(context, reason));
  }
}

}  // namespace

v8::Local<v8::Object> make_ops_object(Runtime::Impl& impl, v8::Local<v8::Context> context) {
  auto* isolate = impl.isolate;
  auto ops = v8::Object::New(isolate);
  for (auto& entry : impl.ops) {
    // The function holds a bare pointer to its OpEntry. Entries are allocated one by one, so
    // growth of impl.ops does not move them, but they must outlive these functions.
    auto data = v8::External::New(isolate, entry.get());
    auto fn = v8::Function::New(context, entry->decl.is_async() ? async_op : sync_op, data, 0,
                                v8::ConstructorBehavior::kThrow)
                  .ToLocalChecked();
    auto name = v8::String::NewFromUtf8(isolate, entry->decl.name.c_str()).ToLocalChecked();
    fn->SetName(name);
    discard(ops->Set(context, name, fn));
  }
  return ops;
}

// --- completions -----------------------------------------------------------

void CompletionQueue::post(std::uint64_t id, OpProducer producer) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  boost::asio::post(io_, [self = shared_from_this(), id, producer = std::move(producer)]() mutable {
    Runtime::Impl* impl;
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_) return;
      impl = self->impl_;
    }
    impl->push_ready([impl, id, producer = std::move(producer)] { settle_op(*impl, id, producer); });
    impl->wake();
  });
}

// PendingOps and posted handlers may hold the queue after the runtime is gone; from here on they
// find closed_ set and do nothing.
void CompletionQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  impl_ = nullptr;
}

PendingOp::PendingOp(std::shared_ptr<CompletionQueue> queue, std::uint64_t id) : queue_(std::move(queue)), id_(id) {}
// The moved-from shared_ptr is empty, so the source's destructor posts no rejection.
PendingOp::PendingOp(PendingOp&& o) noexcept : queue_(std::move(o.queue_)), id_(o.id_) {}
PendingOp& PendingOp::operator=(PendingOp&& o) noexcept {
  if (this != &o) {
    if (queue_) reject(OpError::error("Async op was dropped before it completed"));
    queue_ = std::move(o.queue_);
    id_ = o.id_;
  }
  return *this;
}
PendingOp::~PendingOp() {
  if (queue_) reject(OpError::error("Async op was dropped before it completed"));
}

// Moving queue_ out makes this one-shot: a second settle, or the destructor afterwards, finds it
// null.
void PendingOp::settle(OpProducer producer) {
  if (!queue_) return;
  auto queue = std::move(queue_);
  queue_.reset();
  queue->post(id_, std::move(producer));
}

void PendingOp::resolve_undefined() { settle(nullptr); }

void PendingOp::reject(OpError error) {
  settle([error = std::move(error)](v8::Isolate*, v8::Local<v8::Context>) -> OpResult { return Err(error); });
}

}  // namespace kelp::runtime
