// Native ops: functions on Kelp.core.ops implemented in C++.
//
// A sync op answers a value or an OpError at once. An async op returns a
// promise to JavaScript; the implementation gets a PendingOp and settles it
// later, from any thread. The promise itself is settled on the JavaScript
// thread while the event loop runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <v8.h>

#include "runtime/core/op_error.h"
#include "util/result.h"

namespace kelp::runtime {

class Runtime;
class OpState;
class ResourceTable;
class CompletionQueue;

using OpResult = Result<v8::Local<v8::Value>, OpError>;

// What an op sees of its call. Valid only during the call.
class OpCall {
 public:
  OpCall(Runtime& runtime, const v8::FunctionCallbackInfo<v8::Value>& info)
      : runtime_(runtime), info_(info) {}

  v8::Isolate* isolate() const { return info_.GetIsolate(); }
  v8::Local<v8::Context> context() const { return isolate()->GetCurrentContext(); }
  int argc() const { return info_.Length(); }
  v8::Local<v8::Value> arg(int i) const { return info_[i]; }
  Runtime& runtime() const { return runtime_; }
  OpState& state() const;
  ResourceTable& resources() const;

  // Helpers for common argument forms. Failures are type errors, or the
  // pending exception of a throwing conversion.
  Result<std::string, OpError> string_arg(int i) const;  // JavaScript ToString
  Result<double, OpError> number_arg(int i) const;
  v8::Local<v8::Value> undefined() const { return v8::Undefined(isolate()); }

 private:
  Runtime& runtime_;
  const v8::FunctionCallbackInfo<v8::Value>& info_;
};

// Produces an async op's value on the JavaScript thread.
using OpProducer = std::function<OpResult(v8::Isolate*, v8::Local<v8::Context>)>;

// The promise of one async op call. Move-only; settle at most once, from any
// thread. Dropping it unsettled rejects the promise, so the event loop never
// waits for an op that was forgotten.
class PendingOp {
 public:
  PendingOp(std::shared_ptr<CompletionQueue> queue, std::uint64_t id);
  PendingOp(PendingOp&&) noexcept;
  PendingOp& operator=(PendingOp&&) noexcept;
  ~PendingOp();

  void settle(OpProducer producer);
  void resolve_undefined();
  void reject(OpError error);

 private:
  std::shared_ptr<CompletionQueue> queue_;
  std::uint64_t id_ = 0;
};

using SyncOpFn = std::function<OpResult(OpCall&)>;
// An error answered here rejects the promise at once.
using AsyncOpFn = std::function<Result<void, OpError>(OpCall&, PendingOp)>;

// One op declaration. Middleware may swap the implementation but callers
// keep finding the op under its name.
struct OpDecl {
  std::string name;
  SyncOpFn sync;    // set for a sync op
  AsyncOpFn async;  // set for an async op
  // False for an async op that waits on something outside the instance (a
  // worker's next message): like an unref'd timer its pending calls do not
  // keep the event loop running, yet they still settle whenever it runs.
  bool keeps_loop_alive = true;

  bool is_async() const { return static_cast<bool>(async); }
  static OpDecl make_sync(std::string name, SyncOpFn fn) { return {std::move(name), std::move(fn), {}}; }
  static OpDecl make_async(std::string name, AsyncOpFn fn) { return {std::move(name), {}, std::move(fn)}; }
  static OpDecl make_async_unref(std::string name, AsyncOpFn fn) {
    return {std::move(name), {}, std::move(fn), false};
  }
};

// Applied by the core to every op declaration of an instance, its own
// built-in ops included.
using OpMiddleware = std::function<OpDecl(OpDecl)>;

}  // namespace kelp::runtime
