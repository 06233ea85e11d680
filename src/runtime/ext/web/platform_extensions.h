// Records of the platform layer's extensions that take no web options: one
// per area, each holding that area's ES modules (and ops where it has any).
// The web, net, fetch and WebSocket records come from the builders in
// runtime/ext/options/web_options.h.
#pragma once

#include <initializer_list>
#include <string_view>

#include "runtime/core/extension.h"
#include "runtime/ext/options/extension_options.h"

namespace kelp::runtime::ext {

// Modules "ext:<extension>/<file>" from js/<extension>/<file>.
std::vector<ExtensionModule> embedded_modules(std::string_view extension, std::initializer_list<std::string_view> files);
// A bundled library (js/vendor/<name>.entry.js) as "ext:<extension>/<file>".
ExtensionModule vendor_module(std::string_view extension, std::string_view file, std::string_view bundle);

Extension console_extension();
Extension url_extension();
Extension telemetry_extension();
Extension webgpu_extension();
Extension cron_extension();
Extension ffi_extension();
Extension napi_extension();
Extension http_extension();
Extension broadcast_channel_extension(std::shared_ptr<BroadcastChannelHub> channel);
Extension cache_extension(std::shared_ptr<CacheBackend> cache);
Extension crypto_extension(std::optional<std::uint64_t> seed);
Extension fs_extension(std::shared_ptr<FileSystem> fs);
Extension io_extension(std::optional<Stdio> stdio);
Extension webstorage_extension(std::optional<std::filesystem::path> dir);
Extension kv_extension(KvHandler handler, std::array<std::uint64_t, 10> limits);

// What the stand-in extensions keep in their op state.
struct KvExtensionState {
  KvHandler handler;
  std::array<std::uint64_t, 10> limits;
};
struct WebStorageDir {
  std::optional<std::filesystem::path> dir;
};

// The area module "init_<area>": depends on "kelp", one module
// "ext:init_<area>/init_<area>.js" which is also its entry. init_web has its
// own builder (web_options.h).
Extension init_extension(std::string_view area);

}  // namespace kelp::runtime::ext
