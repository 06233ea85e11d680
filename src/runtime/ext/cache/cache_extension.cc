/*
 * Packages the cache script module and, given a backend, an initialiser that shares the backend
 * pointer with the op state.
 */
#include "runtime/ext/cache/cache_extension.h"

#include "runtime/core/binding.h"
#include "runtime/core/op_state.h"

namespace kelp::runtime::ext {

Extension cache_extension(std::shared_ptr<CacheBackend> cache) {
  Extension e = extension_with_modules("kelp_cache", {"cache.js"});
  if (cache) e.op_state_init = [cache = std::move(cache)](OpState& state) { state.put(cache); };
  return e;
}

}  // namespace kelp::runtime::ext
