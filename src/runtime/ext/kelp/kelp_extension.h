// The base extension `kelp`: "ext:kelp/kelp.js" with globalThis.kelp and the
// property-descriptor exports, two ops, and the middleware that turns the
// core's process-ending "op_panic" into a thrown Error.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <v8.h>

#include "runtime/core/extension.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::runtime::ext {

// The function most recently passed to op_register_entrypoint.
struct RegisteredEntrypoint {
  v8::Global<v8::Function> function;
};

// A native function callable from JavaScript by name.
using HostFunction = std::function<Result<json::Value, std::string>(const std::vector<json::Value>& args)>;
using HostFunctionMap = std::unordered_map<std::string, HostFunction>;

Extension kelp_extension();

// Implementations, exposed for the op table and tests.
OpResult op_register_entrypoint(OpCall& call);
OpResult call_registered_function(OpCall& call);
OpResult op_panic2(OpCall& call);
OpDecl replace_panic_op(OpDecl decl);

}  // namespace kelp::runtime::ext
