/*
 * Builds the extension around kv.js and keeps the handler and limits in a closure that puts them
 * into the op state.
 */
#include "runtime/ext/kv/kv_extension.h"

#include "runtime/core/binding.h"
#include "runtime/core/op_state.h"

namespace kelp::runtime::ext {

Extension kv_extension(KvHandler handler, std::array<std::uint64_t, 10> limits) {
  Extension e = extension_with_modules("kelp_kv", {"kv.js"});
  e.op_state_init = [kept = KvExtensionState{std::move(handler), limits}](OpState& state) { state.put(kept); };
  return e;
}

}  // namespace kelp::runtime::ext
