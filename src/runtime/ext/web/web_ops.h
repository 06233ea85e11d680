// Native ops of the web platform layer (encoding, structured clone,
// compression, clocks) and of the areas that are stand-ins for now.
#pragma once

#include <chrono>
#include <vector>

#include "runtime/core/extension.h"
#include "runtime/ext/options/web_options.h"

namespace kelp::runtime::ext {

// The web extension's clock: set when its op state is initialised.
struct WebClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double time_origin_ms = static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()) / 1000.0;
};

std::vector<OpDecl> encoding_ops();
std::vector<OpDecl> clone_ops();
std::vector<OpDecl> compression_ops();
// Clocks, system facts, inspection helpers and the NotSupported thrower.
std::vector<OpDecl> misc_web_ops();
// Every op of the web extension.
std::vector<OpDecl> web_ops();
// The two datagram-listen ops of the network extension (not supported yet).
std::vector<OpDecl> net_ops();

// "kelp_web": the web platform's modules and ops, with the blob store, the
// location and a clock in the op state.
Extension web_extension(WebOptions options);
// "kelp_net": the network modules and net_ops.
Extension net_extension(WebOptions options);
// "init_web": the web globals' module; keeps only the permission object.
Extension init_web_extension(WebOptions options);

}  // namespace kelp::runtime::ext
