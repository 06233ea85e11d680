// "kelp_kv": the key-value module with its handler and limits in the op
// state.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/core/extension.h"
#include "runtime/ext/options/extension_options.h"

namespace kelp::runtime::ext {

struct KvExtensionState {
  KvHandler handler;
  std::array<std::uint64_t, 10> limits;
};

Extension kv_extension(KvHandler handler, std::array<std::uint64_t, 10> limits);

}  // namespace kelp::runtime::ext
