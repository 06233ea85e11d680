/*
 * Connects page JavaScript with the host: a script can register one entry function and can call
 * native functions by name. Both ops work through the op state, where the entry function is stored
 * and where the HostFunctionMap is looked up. Arguments and results cross as JSON values, and each
 * failure is returned as an op error.
 */
#include "runtime/ext/kelp/kelp_extension.h"

#include "runtime/core/op_state.h"
#include "runtime/core/value_conversion.h"

namespace kelp::runtime::ext {

OpResult op_register_entrypoint(OpCall& call) {
  if (!call.arg(0)->IsFunction()) return Err(OpError::type_error("expected Function"));
  // A Local handle dies with its scope; the Global keeps the function alive after this op returns.
  call.state().put(RegisteredEntrypoint{v8::Global<v8::Function>(call.isolate(), call.arg(0).As<v8::Function>())});
  return call.undefined();
}

// All arguments are converted before the name is looked up, so a bad argument is reported even
// when the function does not exist.
OpResult call_registered_function(OpCall& call) {
  auto name = call.string_arg(0);
  if (!name) return Err(name.error());
  auto* isolate = call.isolate();
  auto context = call.context();
  if (!call.arg(1)->IsArray()) return Err(OpError::type_error("expected an array of arguments"));
  auto array = call.arg(1).As<v8::Array>();
  std::vector<json::Value> args;
  args.reserve(array->Length());
  for (uint32_t i = 0; i < array->Length(); ++i) {
    v8::Local<v8::Value> element;
    // Reading an element can run a page getter that throws; that exception is then passed on as it
    // is.
    if (!array->Get(context, i).ToLocal(&element)) return Err(OpError::pending_exception());
    auto converted = v8_value_to_json(isolate, context, element);
    if (!converted) return Err(OpError::type_error(converted.error().message()));
    args.push_back(std::move(converted).value());
  }
  auto* functions = call.state().try_borrow<HostFunctionMap>();
  auto fn = functions ? functions->find(name.value()) : HostFunctionMap::iterator();
  // The null test must come first: without a map, fn is an empty iterator that may not be
  // compared.
  if (!functions || fn == functions->end())
    return Err(OpError::error("Function '" + name.value() + "' is not callable"));
  auto result = fn->second(args);
  if (!result) return Err(OpError::error(result.error()));
  v8::Local<v8::Value> out;
  if (!json_to_v8(isolate, context, result.value()).ToLocal(&out))
    return Err(OpError::error("Function '" + name.value() + "' returned a value that cannot be converted"));
  return out;
}

OpResult op_panic2(OpCall& call) {
  auto message = call.string_arg(0);
  if (!message) return Err(message.error());
  return Err(OpError::error(message.value()));
}

// The name stays, so callers of "op_panic" reach op_panic2; clearing async leaves the synchronous
// form as the only one.
OpDecl replace_panic_op(OpDecl decl) {
  if (decl.name != "op_panic") return decl;
  decl.sync = op_panic2;
  decl.async = nullptr;
  return decl;
}

Extension kelp_extension() {
  Extension ext;
  ext.name = "kelp";
  ext.modules = {embedded_module("kelp", "kelp.js")};
  ext.entry_module = "ext:kelp/kelp.js";
  ext.ops = {OpDecl::make_sync("op_register_entrypoint", op_register_entrypoint),
             OpDecl::make_sync("call_registered_function", call_registered_function)};
  ext.middleware = replace_panic_op;
  return ext;
}

}  // namespace kelp::runtime::ext
