// The web-platform runtime of the tests with the native ops of Web Storage
// and the WebSocket client in their extension records.
#pragma once

#include <memory>

#include "runtime/ext/web_runtime_support.h"
#include "runtime/ext/websocket/websocket_ops.h"
#include "runtime/ext/webstorage/webstorage_ops.h"

namespace kelp::runtime::testing {

inline std::unique_ptr<Runtime> make_platform_runtime(const ext::ExtensionOptions& options = ext::default_extension_options()) {
  auto list = web_platform_extension_list(options);
  for (auto& e : list) {
    if (!e.ops.empty()) continue;
    if (e.name == "kelp_webstorage") e.ops = ext::webstorage_ops();
    if (e.name == "kelp_websocket") e.ops = ext::websocket_ops();
  }
  return make_runtime(std::move(list));
}

}  // namespace kelp::runtime::testing
