/*
 * Runs web workers on threads of their own and carries messages between each worker and its
 * parent. create_web_worker starts worker_thread, which builds a runtime, attaches its isolate to
 * the shared WorkerLink, runs the main module and the event loop, and closes both mailboxes on the
 * way out. Parent ops find a worker by id in WorkerHostState, worker ops find their link in
 * WorkerSelf, and each side pushes to one mailbox and receives from the other. Stopping goes
 * through WorkerLink::terminate; WebWorker::terminate also joins the thread, so code on the
 * worker's own thread has to use the former.
 */
#include "runtime/ext/runtime/worker_host.h"

#include <system_error>

#include "runtime/core/binding.h"
#include "runtime/core/runtime.h"
#include "runtime/transpiler/transpile_module.h"

namespace kelp::runtime::ext {
namespace {

constexpr std::string_view kWorkerHostName = "kelp_worker_host";
constexpr std::string_view kWebWorkerName = "kelp_web_worker";

// {type: "message", data} | {type: "error", message} | null (closed).
Mailbox::Deliver to_js() {
  // Mailbox::pump can call this on the thread that pushed, where the receiver's isolate must not
  // be touched. It therefore only wraps the envelope, and the V8 work waits for the inner
  // function, which is given the isolate.
  return [](std::optional<Envelope> envelope) -> OpProducer {
    return [envelope = std::move(envelope)](v8::Isolate* isolate, v8::Local<v8::Context> context) -> OpResult {
      if (!envelope) return op_value(v8::Null(isolate));
      auto out = v8::Object::New(isolate);
      if (envelope->kind == Envelope::Kind::Message) {
        // The TryCatch tells a read that threw from one that merely came back empty. The first is
        // rethrown so that the original exception reaches the caller; the second needs an error
        // made here.
        v8::TryCatch tc(isolate);
        v8::Local<v8::Value> data;
        if (!deserialize_message(isolate, context, envelope->message).ToLocal(&data)) {
          if (tc.HasCaught()) {
            tc.ReThrow();
            return Err(OpError::pending_exception());
          }
          return Err(OpError::of_class("DataCloneError", "The message could not be deserialized"));
        }
        if (out->Set(context, v8_string(isolate, "type"), v8_string(isolate, "message")).IsNothing() ||
            out->Set(context, v8_string(isolate, "data"), data).IsNothing())
          return Err(OpError::pending_exception());
      } else {
        if (out->Set(context, v8_string(isolate, "type"), v8_string(isolate, "error")).IsNothing() ||
            out->Set(context, v8_string(isolate, "message"), v8_string(isolate, envelope->error_text)).IsNothing())
          return Err(OpError::pending_exception());
      }
      return op_value(out);
    };
  };
}

// Expects the transfer list right after the value: the parent's op passes 1 and reads arguments 1
// and 2, the worker's op passes 0 and reads 0 and 1.
Result<Envelope, OpError> message_from(OpCall& call, int value_index) {
  auto message = serialize_message(call.isolate(), call.context(), call.arg(value_index), call.arg(value_index + 1));
  if (!message) return Err(message.error());
  return Envelope{Envelope::Kind::Message, std::move(message).value(), {}};
}

// Dereferences without a check, so it relies on worker_host_extension having put the state before
// its ops run.
WorkerHostState& host_state(OpCall& call) { return *call.state().try_borrow<WorkerHostState>(); }

// The returned pointer is borrowed from the map and ends with the entry that
// op_host_terminate_worker erases.
Result<WebWorker*, OpError> find_worker(OpCall& call) {
  auto id = call.number_arg(0);
  if (!id) return Err(id.error());
  auto& workers = host_state(call).workers;
  auto it = workers.find(static_cast<std::uint32_t>(id.value()));
  if (it == workers.end()) return Err(OpError::bad_resource());
  return it->second.get();
}

// --- the parent's ops ---------------------------------------------------------

// op_create_worker(url, name) -> id
OpResult op_create_worker(OpCall& call) {
  auto url = call.string_arg(0);
  if (!url) return Err(url.error());
  auto name = call.string_arg(1);
  if (!name) return Err(name.error());
  auto& host = host_state(call);
  // The id is taken before creation can fail and is not given back: if the first worker fails to
  // start, the next one gets 2.
  const std::uint32_t id = host.next_id++;
  WorkerCreationArgs args;
  args.name = std::move(name).value();
  args.id = id;
  args.main_module = std::move(url).value();
  auto worker = create_web_worker(*host.callback, std::move(args));
  if (!worker) return Err(OpError::error(worker.error()));
  host.workers.emplace(id, std::move(worker).value());
  return op_value(v8::Number::New(call.isolate(), id));
}

// op_host_post_message(id, value, transfer)
OpResult op_host_post_message(OpCall& call) {
  auto worker = find_worker(call);
  if (!worker) return Err(worker.error());
  auto envelope = message_from(call, 1);
  if (!envelope) return Err(envelope.error());
  // Messages sent before the worker's module has loaded wait in the held mailbox. Once the worker
  // has ended the push is dropped without an error, because the entry stays in the map until it is
  // terminated.
  worker.value()->link().to_worker.push(std::move(envelope).value());
  return call.undefined();
}

// op_host_recv_message(id) -> the worker's next message, error, or null
Result<void, OpError> op_host_recv_message(OpCall& call, PendingOp op) {
  auto worker = find_worker(call);
  if (!worker) return Err(worker.error());
  worker.value()->link().to_parent.receive(std::move(op), to_js());
  return Ok{};
}

// op_host_terminate_worker(id): stops the worker and frees its thread and
// isolate before returning. Unknown ids are ignored.
OpResult op_host_terminate_worker(OpCall& call) {
  auto id = call.number_arg(0);
  if (!id) return Err(id.error());
  auto& workers = host_state(call).workers;
  auto it = workers.find(static_cast<std::uint32_t>(id.value()));
  if (it == workers.end()) return call.undefined();
  // The entry leaves the map first, so the id is already unknown while terminate blocks on the
  // join. A receive still waiting on this worker is answered with null when the ending thread
  // closes to_parent.
  auto worker = std::move(it->second);
  workers.erase(it);
  worker->terminate();
  return call.undefined();
}

// --- the worker's ops -----------------------------------------------------------

// The worker's own end; the main runtime has none.
Result<WorkerSelf*, OpError> self_of(OpCall& call) {
  // Two cases mean "not a worker": no record at all, or the record web_worker_extension puts in
  // the main runtime, whose link is null.
  auto* self = call.state().try_borrow<WorkerSelf>();
  if (!self || !self->link) return Err(OpError::type_error("Only available inside a worker"));
  return self;
}

// op_worker_post_message(value, transfer)
OpResult op_worker_post_message(OpCall& call) {
  auto self = self_of(call);
  if (!self) return Err(self.error());
  auto envelope = message_from(call, 0);
  if (!envelope) return Err(envelope.error());
  self.value()->link->to_parent.push(std::move(envelope).value());
  return call.undefined();
}

// op_worker_recv_message() -> the parent's next message, or null
Result<void, OpError> op_worker_recv_message(OpCall& call, PendingOp op) {
  auto self = self_of(call);
  if (!self) return Err(self.error());
  self.value()->link->to_worker.receive(std::move(op), to_js());
  return Ok{};
}

// op_worker_close(): ends the worker after the running code, as terminate
// would.
OpResult op_worker_close(OpCall& call) {
  auto self = self_of(call);
  if (!self) return Err(self.error());
  // Only the link is terminated here. This op runs on the worker's own thread, which cannot join
  // itself; the join is left to the parent's WebWorker.
  self.value()->link->terminate();
  return call.undefined();
}

OpResult op_worker_name(OpCall& call) {
  auto self = self_of(call);
  if (!self) return Err(self.error());
  return op_value(v8_string(call.isolate(), self.value()->name));
}

OpResult op_worker_location(OpCall& call) {
  auto self = self_of(call);
  if (!self) return Err(self.error());
  return op_value(v8_string(call.isolate(), self.value()->main_module));
}

// --- the worker thread -------------------------------------------------------------

void run_worker(Runtime& runtime, WorkerLink& link, const std::string& main_module) {
  // Stopping a worker makes its running code fail too, so errors seen after termination are not
  // passed on and the parent just gets the closing null.
  auto report = [&](const CoreError& error) {
    if (!link.terminated) link.to_parent.push(Envelope{Envelope::Kind::Error, {}, error.display()});
  };
  // terminate may have been called while the runtime was still being built, in which case the
  // module is not even loaded.
  if (link.terminated) return;
  auto id = runtime.load_side_module(main_module);
  if (!id) return report(id.error());
  // Messages are dispatched from loop turns, so none arrives before the
  // module's synchronous body has run; a top-level await may wait for one.
  link.to_worker.release();
  if (auto evaluated = run_blocking(runtime, runtime.evaluate_module(id.value())); !evaluated)
    return report(evaluated.error());
  if (auto loop = run_blocking(runtime, runtime.run_event_loop()); !loop) report(loop.error());
}

// Body of the worker's thread. It owns its arguments and shares the link, so neither depends on
// the parent's WebWorker staying in place, and both mailboxes get closed whether or not the
// runtime could be created.
void worker_thread(std::shared_ptr<WorkerLink> link, WorkerCallbackState state, WorkerCreationArgs args) {
  auto counters = state.counters;
  {
    RuntimeOptions options;
    if (state.extensions) options.extensions = state.extensions(state);
    // Lets the worker start workers of its own. The copied state still points to the same
    // counters, so nested threads and isolates are counted together with this one.
    options.extensions.push_back(
        worker_host_extension(std::make_shared<const WorkerCallbackState>(copy_worker_callback_state(state))));
    options.extensions.push_back(web_worker_extension(link, args.name, args.main_module));
    if (state.new_loader) options.loader = state.new_loader();
    options.transpile_extension_source = extension_source_hook();
    auto created = Runtime::create(std::move(options));
    if (!created) {
      if (!link->terminated) link->to_parent.push(Envelope{Envelope::Kind::Error, {}, created.error().display()});
    } else {
      auto runtime = std::move(created).value();
      ++counters->isolates;
      link->attach(runtime->isolate());
      run_worker(*runtime, *link, args.main_module);
      // Detaching has to come before the runtime is destroyed; otherwise a terminate from the
      // parent could reach an isolate that no longer exists.
      link->detach();
      // Destroyed explicitly so that the isolate count drops only after the isolate is gone.
      runtime.reset();
      --counters->isolates;
    }
  }
  // Envelopes already queued for the parent, such as a startup error, are still delivered before
  // it sees null, since to_parent is not held.
  link->to_worker.close();
  link->to_parent.close();
  --counters->threads;
}

}  // namespace

void WorkerLink::terminate() {
  // Set before the lock is taken, while attach stores the isolate before it reads the flag.
  // Whichever of the two gets the lock second sees the other's write, so a termination during
  // startup is not lost.
  terminated = true;
  {
    // Held across the call so that detach, and the disposal that follows it, cannot overtake it.
    std::lock_guard lock(mutex_);
    if (isolate_) isolate_->TerminateExecution();
  }
  // Wakes the worker's message loop so that the termination is seen.
  to_worker.close();
}

void WorkerLink::attach(v8::Isolate* isolate) {
  std::lock_guard lock(mutex_);
  isolate_ = isolate;
  if (terminated) isolate_->TerminateExecution();
}

void WorkerLink::detach() {
  std::lock_guard lock(mutex_);
  isolate_ = nullptr;
}

WebWorker::~WebWorker() { terminate(); }

// Can be called repeatedly: after the first join the thread is no longer joinable, so the
// destructor adds nothing to an explicit terminate. Must not run on the worker's own thread.
void WebWorker::terminate() {
  link_->terminate();
  if (thread_.joinable()) thread_.join();
}

// The result starts with fresh counters and no factories. create_web_worker refuses it until the
// caller has set extensions, while new_loader may stay empty.
WorkerCallbackState new_worker_callback_state(const ExtensionOptions& options,
                                              std::shared_ptr<WorkerStore> worker_store) {
  WorkerCallbackState state;
  state.crypto_seed = options.crypto_seed;
  state.stdio = options.stdio ? std::optional<Stdio>(copy_stdio(*options.stdio)) : std::nullopt;
  state.ignore_cert_errors_for = options.web.ignore_cert_errors_for;
  state.node_services = options.node_services;
  state.broadcast_channel = options.broadcast_channel;
  state.blob_store = options.web.blob_store;
  state.worker_store = std::move(worker_store);
  state.root_cert_provider = options.web.root_cert_provider;
  return state;
}

WorkerCallbackState copy_worker_callback_state(const WorkerCallbackState& state) {
  WorkerCallbackState copy = state;
  // The plain copy above shares the file handles, so stdio is replaced with duplicates that this
  // copy owns.
  if (state.stdio) copy.stdio = copy_stdio(*state.stdio);
  return copy;
}

Result<std::unique_ptr<WebWorker>, std::string> create_web_worker(const WorkerCallbackState& state,
                                                                 WorkerCreationArgs args) {
  if (args.type != WorkerType::Module)
    return Err(std::string("Classic workers are not supported; use { type: \"module\" }"));
  if (!state.extensions) return Err(std::string("Workers are not available: no worker runtime is configured"));
  auto link = std::make_shared<WorkerLink>();
  // Data handed over at creation is the worker's first message.
  if (args.transferred) link->to_worker.push(Envelope{Envelope::Kind::Message, std::move(*args.transferred), {}});
  args.transferred.reset();
  // Counted before the thread exists because the thread itself does the decrement as its last
  // step; counting afterwards could let a short-lived worker bring the total below zero. The catch
  // block takes it back when no thread was started.
  ++state.counters->threads;
  try {
    // The thread gets its own reference to the link and its own state, so the caller's state may
    // go away while the worker runs.
    std::thread thread(worker_thread, link, copy_worker_callback_state(state), std::move(args));
    return std::make_unique<WebWorker>(std::move(link), std::move(thread));
  } catch (const std::system_error& e) {
    --state.counters->threads;
    return Err(std::string("Could not start the worker thread: ") + e.what());
  }
}

Extension worker_host_extension(std::shared_ptr<const WorkerCallbackState> state) {
  Extension e;
  e.name = std::string(kWorkerHostName);
  e.modules = {embedded_module(e.name, "worker.js")};
  e.ops = {
      OpDecl::make_sync("op_create_worker", op_create_worker),
      OpDecl::make_sync("op_host_post_message", op_host_post_message),
      // Waiting for a worker does not keep the parent's loop running.
      OpDecl::make_async_unref("op_host_recv_message", op_host_recv_message),
      OpDecl::make_sync("op_host_terminate_worker", op_host_terminate_worker),
  };
  // Each runtime set up with this extension starts with an empty worker map and ids from 1; only
  // the callback state is shared.
  e.op_state_init = [state = std::move(state)](OpState& op_state) {
    WorkerHostState host;
    host.callback = state;
    op_state.put(std::move(host));
  };
  return e;
}

Extension web_worker_extension(std::shared_ptr<WorkerLink> link, std::string name, std::string main_module) {
  Extension e;
  e.name = std::string(kWebWorkerName);
  e.modules = {embedded_module(e.name, "worker_scope.js")};
  // In the main runtime the record only carries the ops, which refuse.
  if (link) e.entry_module = e.modules.front().specifier;
  // The receive op is a plain async one, unlike the parent's, so a worker waiting for messages
  // stays alive. Closing to_worker answers that wait with null and lets the loop finish.
  e.ops = {
      OpDecl::make_sync("op_worker_post_message", op_worker_post_message),
      OpDecl::make_async("op_worker_recv_message", op_worker_recv_message),
      OpDecl::make_sync("op_worker_close", op_worker_close),
      OpDecl::make_sync("op_worker_name", op_worker_name),
      OpDecl::make_sync("op_worker_location", op_worker_location),
  };
  e.op_state_init = [link = std::move(link), name = std::move(name),
                     main_module = std::move(main_module)](OpState& op_state) {
    op_state.put(WorkerSelf{link, name, main_module});
  };
  return e;
}

}  // namespace kelp::runtime::ext
