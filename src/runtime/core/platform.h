// V8 is initialised once per process; every runtime instance and every test
// that touches V8 calls this first. Safe to call from any thread, any number
// of times.
#pragma once

namespace v8 {
class Platform;
}

namespace kelp::runtime {

void initialize_v8();
// The process's V8 platform (initialising it when needed).
v8::Platform& v8_platform();

}  // namespace kelp::runtime
