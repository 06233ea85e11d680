// Clocks, system facts and inspection helpers of the web layer.
#include <string>
#include <thread>

#include "runtime/core/binding.h"
#include "runtime/core/op_state.h"
#include "runtime/core/embedded_js.h"
#include "runtime/ext/options/permissions_container.h"
#include "runtime/ext/options/web_options.h"
#include "runtime/ext/web/web_ops.h"

namespace kelp::runtime::ext {
namespace {

// op_web_now() -> milliseconds since the runtime started; whole
// milliseconds when high-resolution time is not allowed.
OpResult now(OpCall& call) {
  // Without a WebClock in the op state the start falls back to the current instant, so the op
  // answers roughly 0 instead of failing.
  auto* clock = call.state().try_borrow<WebClock>();
  auto start = clock != nullptr ? clock->start : std::chrono::steady_clock::now();
  // The steady clock is not moved by changes to the system time, so later calls never answer less
  // than earlier ones. The double duration keeps the fraction: 1234567 ns become 1.234567 ms.
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  auto* permissions = call.state().try_borrow<PermissionsContainer>();
  // The round trip through long long cuts the fraction off rather than rounding, so 1234.9 becomes
  // 1234. Without a permissions container the full precision stays.
  if (permissions != nullptr && !permissions->timers_allow_hrtime()) ms = static_cast<double>(static_cast<long long>(ms));
  return op_value(v8::Number::New(call.isolate(), ms));
}

// op_web_time_origin() -> epoch milliseconds at which the runtime started.
OpResult time_origin(OpCall& call) {
  auto* clock = call.state().try_borrow<WebClock>();
  // The fallback is a temporary WebClock, whose initialiser samples the system clock at this
  // moment.
  double origin = clock != nullptr ? clock->time_origin_ms : WebClock{}.time_origin_ms;
  return op_value(v8::Number::New(call.isolate(), origin));
}

// op_web_location() -> the runtime's base URL, or null.
OpResult location(OpCall& call) {
  auto* state = call.state().try_borrow<WebExtensionState>();
  // A missing extension state and an unset location both read as null to the script.
  if (state == nullptr || !state->location) return op_value(v8::Null(call.isolate()));
  return op_value(
      v8::String::NewFromUtf8(call.isolate(), state->location->c_str()).FromMaybe(v8::String::Empty(call.isolate())));
}

// The standard library may answer 0 when it cannot determine the number of threads; scripts then
// see 1, so the result is at least 1.
OpResult hardware_concurrency(OpCall& call) {
  unsigned n = std::thread::hardware_concurrency();
  return op_value(v8::Integer::NewFromUnsigned(call.isolate(), n == 0 ? 1 : n));
}

// op_web_not_supported(api): always fails with a NotSupported error.
OpResult not_supported(OpCall& call) {
  auto api = call.string_arg(0);
  if (!api) return Err(api.error());
  return Err(OpError::of_class("NotSupported", *api + " is not supported yet"));
}

// op_kelp_promise_state(promise) -> [state, value]: 0 pending, 1 fulfilled,
// 2 rejected.
OpResult promise_state(OpCall& call) {
  // The check has to come before the cast below, because As does not convert: it only reinterprets
  // the handle as a promise.
  if (!call.arg(0)->IsPromise()) return Err(OpError::type_error("expected a promise"));
  auto promise = call.arg(0).As<v8::Promise>();
  auto* isolate = call.isolate();
  // A pending promise keeps these defaults and answers [0, undefined]. Result() must not be called
  // on a pending promise, so only the two settled cases read it; one rejected with e answers [2,
  // e].
  int state = 0;
  v8::Local<v8::Value> value = v8::Undefined(isolate);
  switch (promise->State()) {
    case v8::Promise::kPending:
      break;
    case v8::Promise::kFulfilled:
      state = 1;
      value = promise->Result();
      break;
    case v8::Promise::kRejected:
      state = 2;
      value = promise->Result();
      break;
  }
  v8::Local<v8::Value> pair[] = {v8::Integer::New(isolate, state), value};
  return op_value(v8::Array::New(isolate, pair, 2));
}

// Asks V8 about the value itself, so none of the proxy's traps run. A value that is not an object
// simply answers false.
OpResult is_proxy(OpCall& call) {
  return op_value(v8::Boolean::New(call.isolate(), call.arg(0)->IsProxy()));
}

// op_web_vendor_script(name) -> the exports of the embedded script bundle
// vendor/<name>.script.js, evaluated in a function scope of its own.
OpResult vendor_script(OpCall& call) {
  auto name = call.string_arg(0);
  if (!name) return Err(name.error());
  // The name "url", for instance, leads to "vendor/url.script.js".
  const std::string path = "vendor/" + *name + ".script.js";
  auto source = js::find_embedded(path);
  if (!source) return Err(OpError::type_error("No bundled script named '" + *name + "'"));
  const std::string code = "(function () {\n" + std::string(*source) + "\nreturn vendorExports;\n})()";
  auto* isolate = call.isolate();
  v8::Local<v8::String> text;
  // The explicit length lets the text contain NUL characters. The conversion comes back empty when
  // the text exceeds V8's string length limit, which is reported as a range error.
  if (!v8::String::NewFromUtf8(isolate, code.data(), v8::NewStringType::kNormal, static_cast<int>(code.size()))
           .ToLocal(&text)) {
    return Err(OpError::range_error("The bundled script is too large"));
  }
  // The origin gives the script a name such as "ext:vendor/url.script.js" in stack traces.
  v8::ScriptOrigin origin(isolate, v8::String::NewFromUtf8(isolate, ("ext:" + path).c_str()).ToLocalChecked());
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> exports;
  // A syntax error and an exception thrown while running both leave V8's exception pending, so the
  // op passes that one on instead of creating its own. Nothing is cached here: each call compiles
  // and runs the bundle again and yields fresh exports.
  if (!v8::Script::Compile(call.context(), text, &origin).ToLocal(&script) ||
      !script->Run(call.context()).ToLocal(&exports)) {
    return Err(OpError::pending_exception());
  }
  return exports;
}

}  // namespace

// Ties the functions above to the op names that scripts use. They are all synchronous, since none
// of them waits for anything.
std::vector<OpDecl> misc_web_ops() {
  return {
      OpDecl::make_sync("op_web_now", now),
      OpDecl::make_sync("op_web_time_origin", time_origin),
      OpDecl::make_sync("op_web_location", location),
      OpDecl::make_sync("op_web_hardware_concurrency", hardware_concurrency),
      OpDecl::make_sync("op_web_not_supported", not_supported),
      OpDecl::make_sync("op_kelp_promise_state", promise_state),
      OpDecl::make_sync("op_kelp_is_proxy", is_proxy),
      OpDecl::make_sync("op_web_vendor_script", vendor_script),
  };
}

// Joins the four op groups into one list, in the order written here.
std::vector<OpDecl> web_ops() {
  std::vector<OpDecl> all;
  // The elements of an initializer list are const, so each group is taken by value; the ops can
  // then be moved out of that copy.
  for (auto group : {encoding_ops(), clone_ops(), compression_ops(), misc_web_ops()}) {
    for (auto& op : group) all.push_back(std::move(op));
  }
  return all;
}

// Builds ops that fail with NotSupported whatever their arguments are. Each lambda captures its
// API name by value, because it outlives this call.
std::vector<OpDecl> net_ops() {
  auto refuse = [](std::string api) {
    return [api](OpCall&) -> OpResult { return Err(OpError::of_class("NotSupported", api + " is not supported yet")); };
  };
  return {
      OpDecl::make_sync("op_net_listen_udp", refuse("Kelp.listenDatagram (udp)")),
      OpDecl::make_sync("op_net_listen_unixpacket", refuse("Kelp.listenDatagram (unixpacket)")),
  };
}

}  // namespace kelp::runtime::ext
