#include "runtime/core/platform.h"

#include <libplatform/libplatform.h>
#include <v8.h>

#include <memory>
#include <mutex>

namespace kelp::runtime {

namespace {
std::once_flag g_once;
// Process-wide by nature: V8 allows one platform per process, and it is
// never torn down (isolates on detached threads may outlive main).
v8::Platform* g_platform = nullptr;
}  // namespace

void initialize_v8() {
  std::call_once(g_once, [] {
    // Asynchronous WebAssembly compilation finishes in platform tasks the
    // event loop cannot see as pending work, so a run could end with the
    // promise still unsettled; compile on the JavaScript thread instead.
    v8::V8::SetFlagsFromString("--no-wasm-async-compilation");
    g_platform = v8::platform::NewDefaultPlatform().release();
    v8::V8::InitializePlatform(g_platform);
    v8::V8::Initialize();
  });
}

v8::Platform& v8_platform() {
  initialize_v8();
  return *g_platform;
}

}  // namespace kelp::runtime
