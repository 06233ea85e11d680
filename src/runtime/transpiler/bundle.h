// Running the transpiler bundle in a context: shared by the isolate and the
// build step that makes its code cache.
#pragma once

#include <v8.h>

#include <span>
#include <string>

#include "util/result.h"

namespace kelp::runtime::transpiler {

inline constexpr const char* kEntryPoints = "__kelpTranspiler";

// Runs the embedded bundle as a classic script in `context` (entered),
// compiled from `code_cache` when V8 accepts it.
Result<v8::Local<v8::UnboundScript>, std::string> run_bundle(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                             std::span<const unsigned char> code_cache = {});

// Transforms a few typical sources so the functions they need are compiled
// before the code cache is made.
void warm_up(v8::Isolate* isolate, v8::Local<v8::Context> context);

}  // namespace kelp::runtime::transpiler
