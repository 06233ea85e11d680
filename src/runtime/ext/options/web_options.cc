#include "runtime/ext/options/web_options.h"

#include "runtime/core/op_state.h"
#include "runtime/ext/options/permissions_container.h"
#include "runtime/ext/fetch/fetch_ops.h"
#include "runtime/ext/web/platform_extensions.h"
#include "runtime/ext/web/web_ops.h"
#include "runtime/ext/websocket/websocket_ops.h"

namespace kelp::runtime::ext {

void BlobStore::put(const std::string& url, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  blobs_[url] = std::move(bytes);
}

std::optional<std::vector<std::uint8_t>> BlobStore::get(const std::string& url) const {
  std::lock_guard lock(mutex_);
  auto it = blobs_.find(url);
  if (it == blobs_.end()) return std::nullopt;
  return it->second;
}

void BlobStore::remove(const std::string& url) {
  std::lock_guard lock(mutex_);
  blobs_.erase(url);
}

std::size_t BlobStore::size() const {
  std::lock_guard lock(mutex_);
  return blobs_.size();
}

WebOptions default_web_options() {
  WebOptions o;
  o.file_fetch_handler = std::make_shared<DefaultFileFetchHandler>();
  o.permissions = std::make_shared<DefaultWebPermissions>();
  o.blob_store = std::make_shared<BlobStore>();
  o.dns_resolver = SystemResolver{};
  return o;
}

WebOptions clone_web_options(const WebOptions& options) { return options; }

void init_web_op_state(OpState& state, std::shared_ptr<WebPermissions> permissions) {
  state.put(PermissionsContainer(std::move(permissions)));
}

Extension build_web_extension(WebOptions options) {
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
  e.op_state_init = [kept = std::move(kept)](OpState& state) {
    state.put(WebClock{});
    state.put(kept);
  };
  return e;
}

Extension build_net_extension(WebOptions options) {
  Extension e;
  e.name = "kelp_net";
  e.modules = embedded_modules(e.name, {"net.js", "tls.js"});
  e.ops = net_ops();
  NetExtensionState kept{std::move(options.root_cert_provider), std::move(options.ignore_cert_errors_for)};
  e.op_state_init = [kept = std::move(kept)](OpState& state) { state.put(kept); };
  return e;
}

Extension build_fetch_extension(WebOptions options) {
  Extension e;
  e.name = "kelp_fetch";
  e.modules = embedded_modules(e.name, {"headers.js", "formdata.js", "http_client.js", "request.js", "response.js",
                                        "fetch.js", "eventsource.js", "body.js"});
  e.ops = fetch_ops();
  FetchExtensionState kept{options.user_agent,
                           std::move(options.root_cert_provider),
                           std::move(options.proxy),
                           options.request_hook,
                           std::move(options.ignore_cert_errors_for),
                           std::move(options.client_cert),
                           std::move(options.file_fetch_handler),
                           options.client_hook,
                           std::move(options.dns_resolver)};
  e.op_state_init = [kept = std::move(kept)](OpState& state) { state.put(kept); };
  return e;
}

Extension build_websocket_extension(WebOptions options) {
  Extension e;
  e.name = "kelp_websocket";
  e.modules = embedded_modules(e.name, {"websocket.js", "websocketstream.js"});
  e.ops = websocket_ops();
  WebSocketExtensionState kept{std::move(options.user_agent), std::move(options.root_cert_provider),
                               std::move(options.ignore_cert_errors_for)};
  e.op_state_init = [kept = std::move(kept)](OpState& state) { state.put(kept); };
  return e;
}

Extension init_web(WebOptions options) {
  Extension e;
  e.name = "init_web";
  e.dependencies = {"kelp"};
  e.modules = {embedded_module(e.name, "init_web.js"), embedded_module(e.name, "init_errors.js")};
  e.entry_module = e.modules.front().specifier;
  e.op_state_init = [permissions = std::move(options.permissions)](OpState& state) {
    init_web_op_state(state, permissions);
  };
  return e;
}

}  // namespace kelp::runtime::ext
