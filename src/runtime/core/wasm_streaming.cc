// WebAssembly.compileStreaming and instantiateStreaming: V8 hands the
// source (a Response or a promise of one) to the JavaScript callback set
// through core.setWasmStreamingCallback, which answers a promise of
// { url, bytes }; the bytes then go to V8's compiler in one piece.
#include "runtime/core/runtime_impl.h"

namespace kelp::runtime {

namespace {

// ToLocalChecked ends the process on an empty result, so pass short literals here, not text of
// arbitrary length.
v8::Local<v8::String> key(v8::Isolate* isolate, const char* name) {
  return v8::String::NewFromUtf8(isolate, name).ToLocalChecked();
}

// Takes the stream out of the map by the id stored in the callback's data. Whichever handler comes
// first owns the stream, and a later lookup of that id gets null.
std::shared_ptr<v8::WasmStreaming> take_stream(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto& impl = Runtime::Impl::from(info.GetIsolate());
  auto id = static_cast<std::uint64_t>(info.Data().As<v8::Number>()->Value());
  auto it = impl.wasm_streams.find(id);
  if (it == impl.wasm_streams.end()) return nullptr;
  auto stream = std::move(it->second);
  impl.wasm_streams.erase(it);
  return stream;
}

void bytes_ready(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto stream = take_stream(info);
  if (!stream) return;
  auto* isolate = info.GetIsolate();
  auto context = isolate->GetCurrentContext();
  // The property reads below can run getters that throw. Catching here sends the exception to the
  // compilation's promise; otherwise it would reject the promise made by Then, which has no
  // handler.
  v8::TryCatch tc(isolate);
  v8::Local<v8::Value> url, bytes;
  if (!info[0]->IsObject() || !info[0].As<v8::Object>()->Get(context, key(isolate, "url")).ToLocal(&url) ||
      !info[0].As<v8::Object>()->Get(context, key(isolate, "bytes")).ToLocal(&bytes)) {
    // Termination leaves no usable exception value. Aborting with an empty handle drops the
    // compilation without rejecting its promise.
    if (tc.HasTerminated()) return stream->Abort({});
    return stream->Abort(tc.HasCaught() ? tc.Exception()
                                        : v8::Exception::TypeError(key(isolate, "Expected { url, bytes }")));
  }
  // Typed arrays and DataViews pass this check; a bare ArrayBuffer does not.
  if (!bytes->IsArrayBufferView())
    return stream->Abort(v8::Exception::TypeError(key(isolate, "WebAssembly bytes must be a typed array")));
  // The URL is optional: if it is not a string, compilation goes on without one.
  if (url->IsString()) {
    v8::String::Utf8Value text(isolate, url);
    stream->SetUrl(*text, static_cast<size_t>(text.length()));
  }
  auto view = bytes.As<v8::ArrayBufferView>();
  // A view may start partway into its buffer. For one at byte offset 8 with length 100, the
  // compiler gets bytes 8 to 107, not the start of the buffer.
  auto data = static_cast<const uint8_t*>(view->Buffer()->Data()) + view->ByteOffset();
  stream->OnBytesReceived(data, view->ByteLength());
  stream->Finish();
}

void bytes_failed(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (auto stream = take_stream(info)) stream->Abort(info[0]);
}

void on_wasm_streaming(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* isolate = info.GetIsolate();
  auto& impl = Runtime::Impl::from(isolate);
  auto stream = v8::WasmStreaming::Unpack(isolate, info.Data());
  auto context = isolate->GetCurrentContext();
  if (impl.wasm_streaming.IsEmpty())
    return stream->Abort(v8::Exception::TypeError(key(isolate, "WebAssembly streaming is not available")));
  v8::TryCatch tc(isolate);
  v8::Local<v8::Value> argv[] = {info[0]};
  v8::Local<v8::Value> result;
  v8::Local<v8::Promise::Resolver> resolver;
  // Resolving a fresh promise with the callback's result treats a plain object, a thenable and a
  // promise alike, so the handlers below serve them all.
  if (!impl.wasm_streaming.Get(isolate)->Call(context, v8::Undefined(isolate), 1, argv).ToLocal(&result) ||
      !v8::Promise::Resolver::New(context).ToLocal(&resolver) || resolver->Resolve(context, result).IsNothing()) {
    if (tc.HasTerminated() || !tc.HasCaught()) return stream->Abort({});
    return stream->Abort(tc.Exception());
  }
  std::uint64_t id = impl.next_wasm_stream++;
  // Stored before Then is called, because the handlers can reach the stream only through its id.
  impl.wasm_streams.emplace(id, std::move(stream));
  auto data = v8::Number::New(isolate, static_cast<double>(id));
  v8::Local<v8::Function> ok, fail;
  if (!v8::Function::New(context, bytes_ready, data).ToLocal(&ok) ||
      !v8::Function::New(context, bytes_failed, data).ToLocal(&fail) ||
      resolver->GetPromise()->Then(context, ok, fail).IsEmpty()) {
    // With no handlers attached, nothing else would remove this entry, so the stream is taken back
    // and aborted here.
    auto s = std::move(impl.wasm_streams[id]);
    impl.wasm_streams.erase(id);
    s->Abort({});
  }
}

}  // namespace

// core.setWasmStreamingCallback(fn)
void set_wasm_streaming_callback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* isolate = info.GetIsolate();
  if (!info[0]->IsFunction()) {
    isolate->ThrowException(v8::Exception::TypeError(key(isolate, "expected a function")));
    return;
  }
  // A later call replaces the function for new compilations; those already waiting keep the
  // handlers attached to their own promise.
  Runtime::Impl::from(isolate).wasm_streaming.Reset(isolate, info[0].As<v8::Function>());
}

// V8 only defines WebAssembly.compileStreaming and instantiateStreaming on
// contexts created after this; without a JavaScript callback they reject.
void install_wasm_streaming(v8::Isolate* isolate) { isolate->SetWasmStreamingCallback(on_wasm_streaming); }

}  // namespace kelp::runtime
