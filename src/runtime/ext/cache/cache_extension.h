// "kelp_cache": the Cache API's module over the backend in its op state.
#pragma once

#include <memory>

#include "runtime/core/extension.h"
#include "runtime/ext/options/extension_options.h"

namespace kelp::runtime::ext {

// Without a backend the op state holds none.
Extension cache_extension(std::shared_ptr<CacheBackend> cache);

}  // namespace kelp::runtime::ext
