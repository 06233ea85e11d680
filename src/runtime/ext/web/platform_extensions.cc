#include "runtime/ext/web/platform_extensions.h"

#include <string>

#include "runtime/core/op_state.h"
#include "runtime/embedded_js.h"
#include "runtime/ext/broadcast_channel/broadcast_channel_ops.h"
#include "runtime/ext/crypto/crypto_ops.h"
#include "runtime/ext/fs/fs_ops.h"
#include "runtime/ext/webstorage/webstorage_ops.h"

namespace kelp::runtime::ext {

std::vector<ExtensionModule> embedded_modules(std::string_view extension,
                                              std::initializer_list<std::string_view> files) {
  std::vector<ExtensionModule> out;
  for (auto f : files) out.push_back(embedded_module(extension, f));
  return out;
}

ExtensionModule vendor_module(std::string_view extension, std::string_view file, std::string_view bundle) {
  ExtensionModule m;
  m.specifier = "ext:" + std::string(extension) + "/" + std::string(file);
  if (auto source = js::find_embedded("vendor/" + std::string(bundle))) m.source = std::string(*source);
  return m;
}

namespace {

Extension modules_only(std::string name, std::initializer_list<std::string_view> files) {
  Extension e;
  e.name = std::move(name);
  e.modules = embedded_modules(e.name, files);
  return e;
}

}  // namespace

Extension console_extension() { return modules_only("kelp_console", {"console.js", "inspect.js"}); }

Extension url_extension() {
  Extension e = modules_only("kelp_url", {"url.js", "urlpattern.js"});
  e.modules.push_back(vendor_module(e.name, "vendor_url.js", "url.js"));
  e.modules.push_back(vendor_module(e.name, "vendor_urlpattern.js", "urlpattern.js"));
  return e;
}

Extension telemetry_extension() { return modules_only("kelp_telemetry", {"telemetry.js"}); }
Extension webgpu_extension() { return modules_only("kelp_webgpu", {"surface.js"}); }
Extension cron_extension() { return modules_only("kelp_cron", {"cron.js"}); }
Extension ffi_extension() { return modules_only("kelp_ffi", {"ffi.js"}); }
Extension napi_extension() { return modules_only("kelp_napi", {}); }
Extension http_extension() { return modules_only("kelp_http", {"serve.js", "http.js", "websocket.js"}); }

Extension broadcast_channel_extension(std::shared_ptr<BroadcastChannelHub> channel) {
  Extension e = modules_only("kelp_broadcast_channel", {"broadcast_channel.js"});
  e.ops = broadcast_channel_ops();
  e.op_state_init = [channel = std::move(channel)](OpState& state) { state.put(channel); };
  return e;
}

Extension cache_extension(std::shared_ptr<CacheBackend> cache) {
  Extension e = modules_only("kelp_cache", {"cache.js"});
  if (cache) e.op_state_init = [cache = std::move(cache)](OpState& state) { state.put(cache); };
  return e;
}

Extension crypto_extension(std::optional<std::uint64_t> seed) {
  Extension e = modules_only("kelp_crypto", {"crypto.js"});
  e.ops = crypto_ops();
  e.op_state_init = [seed](OpState& state) {
    CryptoRandom random;
    if (seed) random.seeded.emplace(*seed);
    state.put(std::move(random));
  };
  return e;
}

Extension fs_extension(std::shared_ptr<FileSystem> fs) {
  Extension e = modules_only("kelp_fs", {"fs.js"});
  e.ops = fs_ops();
  e.op_state_init = [fs = std::move(fs)](OpState& state) { state.put(fs); };
  return e;
}

Extension io_extension(std::optional<Stdio> stdio) {
  Extension e = modules_only("kelp_io", {"io.js"});
  e.ops = io_ops();
  if (stdio) {
    auto copy = std::make_shared<Stdio>(copy_stdio(*stdio));
    e.op_state_init = [copy](OpState& state) { state.put(copy); };
  }
  return e;
}

Extension webstorage_extension(std::optional<std::filesystem::path> dir) {
  Extension e = modules_only("kelp_webstorage", {"webstorage.js"});
  e.ops = webstorage_ops();
  e.op_state_init = [dir = std::move(dir)](OpState& state) { state.put(WebStorageDir{dir}); };
  return e;
}

Extension kv_extension(KvHandler handler, std::array<std::uint64_t, 10> limits) {
  Extension e = modules_only("kelp_kv", {"kv.js"});
  e.op_state_init = [kept = KvExtensionState{std::move(handler), limits}](OpState& state) { state.put(kept); };
  return e;
}

Extension init_extension(std::string_view area) {
  Extension e;
  e.name = "init_" + std::string(area);
  e.dependencies = {"kelp"};
  e.modules = {embedded_module(e.name, e.name + ".js")};
  e.entry_module = e.modules.front().specifier;
  return e;
}

}  // namespace kelp::runtime::ext
