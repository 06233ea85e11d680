// Proves the V8 build: an isolate runs a script and Intl formats with ICU data.
#include <gtest/gtest.h>
#include <v8.h>

#include <memory>
#include <string>

#include "runtime/core/platform.h"

namespace {

// Drives V8 directly, without the Runtime class: it creates an isolate and a context, runs one
// expression and compares the text. The German number format, with dots between groups and a comma
// before the decimals, depends on locale data being available.
TEST(V8Toolchain, RunsScriptWithIntl) {
  kelp::runtime::initialize_v8();
  std::unique_ptr<v8::ArrayBuffer::Allocator> alloc(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = alloc.get();
  v8::Isolate* isolate = v8::Isolate::New(params);
  std::string out;
  {
    v8::Isolate::Scope is(isolate);
    v8::HandleScope hs(isolate);
    auto ctx = v8::Context::New(isolate);
    v8::Context::Scope cs(ctx);
    auto src = v8::String::NewFromUtf8Literal(
        isolate, "[1 + 2, new Intl.NumberFormat('de-DE').format(1234567.891)].join('|')");
    auto result = v8::Script::Compile(ctx, src).ToLocalChecked()->Run(ctx).ToLocalChecked();
    out = *v8::String::Utf8Value(isolate, result);
  }
  // Dispose must wait until the scopes above have exited the isolate; the result was copied into a
  // std::string before that.
  isolate->Dispose();
  EXPECT_EQ(out, "3|1.234.567,891");
}

}  // namespace
