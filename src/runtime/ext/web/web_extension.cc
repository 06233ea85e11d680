/*
 * Assembles the web, network and web-globals extensions from WebOptions. Each builder lists its
 * modules, adds its ops if it has some, and moves the options it needs into an op_state_init
 * callback. That callback puts them into an op state when it is later run, so the options object
 * itself need not live on.
 */
#include "runtime/ext/web/web_ops.h"

#include "runtime/core/op_state.h"
#include "runtime/ext/web/platform_extensions.h"

namespace kelp::runtime::ext {

Extension web_extension(WebOptions options) {
  Extension e;
  e.name = "kelp_web";
  e.modules = embedded_modules(
      e.name, {"infra.js", "platform_object.js", "dom_exception.js", "mime.js", "events.js", "structured_clone.js",
               "timers.js", "abort_signal.js", "global_interfaces.js", "base64.js", "streams.js", "encoding.js",
               "file.js", "file_reader.js", "location.js", "message_port.js", "compression.js", "performance.js",
               "image_data.js", "not_supported.js"});
  e.modules.push_back(vendor_module(e.name, "vendor_streams.js", "streams.js"));
  e.ops = web_ops();
  WebExtensionState kept{std::move(options.blob_store), std::move(options.base_url)};
  // The lambda is not mutable, so kept is const inside it and put receives a copy. The callback
  // can thus initialise more than one op state.
  e.op_state_init = [kept = std::move(kept)](OpState& state) {
    state.put(WebClock{});
    state.put(kept);
  };
  return e;
}

Extension net_extension(WebOptions options) {
  Extension e;
  e.name = "kelp_net";
  e.modules = embedded_modules(e.name, {"net.js", "tls.js"});
  e.ops = net_ops();
  NetExtensionState kept{std::move(options.root_cert_provider), std::move(options.ignore_cert_errors_for)};
  e.op_state_init = [kept = std::move(kept)](OpState& state) { state.put(kept); };
  return e;
}

Extension init_web_extension(WebOptions options) {
  Extension e;
  e.name = "init_web";
  e.dependencies = {"kelp"};
  e.modules = {embedded_module(e.name, "init_web.js"), embedded_module(e.name, "init_errors.js")};
  // The first module in the list is the entry, so init_web.js has to stay in front of
  // init_errors.js.
  e.entry_module = e.modules.front().specifier;
  e.op_state_init = [permissions = std::move(options.permissions)](OpState& state) {
    init_web_op_state(state, permissions);
  };
  return e;
}

}  // namespace kelp::runtime::ext
