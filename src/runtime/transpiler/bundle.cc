/*
 * Loads the embedded transpiler script into a V8 context and exercises it. run_bundle compiles and
 * runs the script; warm_up then reaches the transpiler through the global object named by
 * kEntryPoints, so it does nothing useful unless run_bundle has succeeded in the same context.
 * Neither opens a handle scope, so the caller must have one.
 */
#include "runtime/transpiler/bundle.h"

#include "runtime/core/embedded_js.h"

namespace kelp::runtime::transpiler {

namespace {

// ToLocalChecked aborts the process if V8 cannot make the string.
v8::Local<v8::String> text(v8::Isolate* isolate, std::string_view s) {
  return v8::String::NewFromUtf8(isolate, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
      .ToLocalChecked();
}

// Passed to the transpiler as data and never run. It mixes type-only imports, generics, JSX
// fragments, spreads and async code so that one call reaches many transforms.
constexpr std::string_view kWarmUpComponent =
    "import { Suspense } from 'react';\n"
    "import type { P } from './types';\n"
    "'use server';\n"
    "interface Props { items: string[]; title?: string }\n"
    "const Row = <T,>({ item }: { item: T }) => <li key={String(item)}>{`${item}`}</li>;\n"
    "export const helper = (n: number): number => n * 2;\n"
    "export default async function Page({ items, title = 'x' }: Props & P) {\n"
    "  const o = { a: 1 };\n"
    "  return <><h1 {...o} key=\"k\">{title}</h1><Suspense fallback={null}>{items.map((i) => <Row item={i} />)}</Suspense></>;\n"
    "}\n";

constexpr std::string_view kWarmUpModule =
    "import { x } from './x';\n"
    "enum Kind { A, B }\n"
    "export function f<T>(v: T, k?: Kind): T { return x ?? v; }\n"
    "export default { f };\n";

}  // namespace

Result<v8::Local<v8::UnboundScript>, std::string> run_bundle(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                             std::span<const unsigned char> code_cache) {
  auto bundle = js::find_embedded("vendor/transpiler.js");
  if (!bundle) return Err(std::string("transpiler bundle missing"));
  v8::TryCatch tc(isolate);
  v8::ScriptOrigin origin(isolate, text(isolate, "kelp:transpiler"));
  // The source owns the cached data it is given.
  auto* cached = code_cache.empty()
                     ? nullptr
                     : new v8::ScriptCompiler::CachedData(code_cache.data(), static_cast<int>(code_cache.size()));
  // The source frees the CachedData object but not the bytes it points to, so `code_cache` must
  // stay alive until compiling is done.
  v8::ScriptCompiler::Source source(text(isolate, *bundle), origin, cached);
  v8::Local<v8::UnboundScript> unbound;
  // True here means failure: either compiling gave no script or running it gave no value. The ||
  // keeps an uncompiled script from being bound and run.
  bool ok = (!v8::ScriptCompiler::CompileUnboundScript(isolate, &source,
                                                cached ? v8::ScriptCompiler::kConsumeCodeCache
                                                       : v8::ScriptCompiler::kNoCompileOptions)
           .ToLocal(&unbound) ||
      unbound->BindToCurrentContext()->Run(context).IsEmpty());
  if (ok) {
    v8::String::Utf8Value error(isolate, tc.Exception());
    return Err(std::string(*error ? *error : "transpiler bundle failed"));
  }
  // Handed back after it has run, unbound from the context, which is the form V8 makes a code
  // cache from.
  return unbound;
}

void warm_up(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  // Swallows whatever the lookups or transforms throw; a failed warm-up call is dropped and the
  // next one still runs.
  v8::TryCatch tc(isolate);
  v8::Local<v8::Value> entries;
  if (!context->Global()->Get(context, text(isolate, kEntryPoints)).ToLocal(&entries) || !entries->IsObject()) return;
  auto call = [&](std::string_view name, std::string_view a, std::string_view b) {
    v8::Local<v8::Value> fn;
    if (!entries.As<v8::Object>()->Get(context, text(isolate, name)).ToLocal(&fn) || !fn->IsFunction()) return;
    v8::Local<v8::Value> args[] = {text(isolate, a), text(isolate, b)};
    auto result = fn.As<v8::Function>()->Call(context, context->Global(), 2, args);
    (void)result;
  };
  // Both samples go through both entry points, as V8 compiles most functions only when they are
  // first called.
  call("transformComponent", kWarmUpComponent, "jsx");
  call("transformComponent", kWarmUpModule, "");
  call("transpileModule", kWarmUpComponent, "tsx");
  call("transpileModule", kWarmUpModule, "ts");
}

}  // namespace kelp::runtime::transpiler
