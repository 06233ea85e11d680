// The start-up script that proves the program's JavaScript layer is present
// in the runtime; the first missing global names itself in the error.
#pragma once

#include <string_view>

namespace kelp {

inline constexpr std::string_view kExtensionChecksName = "extension-checks";

inline constexpr std::string_view kExtensionChecksScript = R"JS((() => {
  const extensions = {};
  if (typeof globalThis.renderToHTML === 'undefined') {
    throw new Error('RSC Renderer extension not loaded - renderToHTML not available');
  }
  extensions.rsc_renderer = true;
  if (!globalThis.PromiseManager) throw new Error('PromiseManager extension not loaded');
  extensions.promise_manager = true;
  if (!globalThis.registerModule) throw new Error('RSC Modules extension not loaded');
  extensions.rsc_modules = true;
  return { initialized: true, extensions, timestamp: Date.now() };
})())JS";

}  // namespace kelp
