/*
 * Builds the ordered extension lists of a main runtime and of a web worker. build_extensions
 * pushes the base extension, the renderer layer, the platform areas and the runtime group, and the
 * order of the pushes is the order of the list. worker_extensions reuses platform_areas with
 * options rebuilt from the parent's captured state. The two are linked by a factory: the main list
 * passes worker_extensions to the runtime group as the way to make a worker's list. In a snapshot
 * build, records go through snapshot_rule, which strips their modules.
 */
#include "runtime/ext/extension_list/extension_list.h"

#include <string>
#include <type_traits>
#include <utility>

#include "runtime/core/op_state.h"
#include "runtime/ext/broadcast_channel/broadcast_channel_ops.h"
#include "runtime/ext/cache/cache_extension.h"
#include "runtime/ext/crypto/crypto_ops.h"
#include "runtime/ext/fetch/fetch_ops.h"
#include "runtime/ext/fs/fs_ops.h"
#include "runtime/ext/http_runtime/http_runtime_extension.h"
#include "runtime/ext/io/io_ops.h"
#include "runtime/ext/kelp/kelp_extension.h"
#include "runtime/ext/kv/kv_extension.h"
#include "runtime/ext/node/node_extension.h"
#include "runtime/ext/node/resolver.h"
#include "runtime/ext/renderer_layer/renderer_layer_extensions.h"
#include "runtime/ext/runtime/runtime_extension.h"
#include "runtime/ext/streaming/streaming_extension.h"
#include "runtime/ext/tty/tty_extension.h"
#include "runtime/ext/web/platform_extensions.h"
#include "runtime/ext/web/web_ops.h"
#include "runtime/ext/websocket/websocket_ops.h"
#include "runtime/ext/webstorage/webstorage_ops.h"

namespace kelp::runtime::ext {
namespace {

// Platform records and the program's own modules alike lose their modules
// and entries in a snapshot build.
Extension snapshot_rule(Extension e, bool is_snapshot) {
  // The record is taken by value and returned, so a call can wrap an extension right where it is
  // pushed.
  if (is_snapshot) strip_modules(e);
  return e;
}

Extension empty_extension(std::string name) {
  Extension e;
  e.name = std::move(name);
  return e;
}

void append(std::vector<Extension>& list, std::vector<Extension> more) {
  // Moves the records over in their order; `more` was taken by value, so nobody else sees the
  // emptied ones.
  for (auto& e : more) list.push_back(std::move(e));
}

// The Node services state of the options when it is the resolver state;
// otherwise a fresh one for this list.
template <class Services>
std::shared_ptr<node::Resolver> resolver_of(const std::shared_ptr<Services>& services) {
  // Must be decided at compile time: with another Services type the pointer need not convert to a
  // Resolver pointer, so the return below may not even be compiled. A null pointer of the right
  // type also falls through to the default.
  if constexpr (std::is_same_v<Services, node::Resolver>) {
    if (services) return services;
  }
  return node::default_resolver_state();
}

// Entries 7 to 52: web IDL up to init_node, `kelp_streaming` included.
std::vector<Extension> platform_areas(const ExtensionOptions& o, bool snap) {
  std::vector<Extension> list;
  // Not passed through snapshot_rule, so the web IDL module stays in the list in snapshot builds
  // too.
  append(list, webidl_group());
  list.push_back(snapshot_rule(console_extension(), snap));
  list.push_back(snapshot_rule(init_extension("console"), snap));
  list.push_back(snapshot_rule(url_extension(), snap));
  list.push_back(snapshot_rule(init_extension("url"), snap));
  // Each consumer of the web options gets a copy of its own.
  list.push_back(snapshot_rule(web_extension(clone_web_options(o.web)), snap));
  list.push_back(snapshot_rule(telemetry_extension(), snap));
  list.push_back(snapshot_rule(net_extension(clone_web_options(o.web)), snap));
  list.push_back(snapshot_rule(fetch_extension(clone_web_options(o.web)), snap));
  // Holds a name and nothing else, so there is nothing for snapshot_rule to strip.
  list.push_back(empty_extension(kTlsExtensionName));
  list.push_back(snapshot_rule(init_web_extension(clone_web_options(o.web)), snap));
  // These three init records wait until the telemetry, net, fetch, TLS and web records are all in
  // place, unlike the areas below, whose init record follows directly.
  for (const char* area : {"telemetry", "net", "fetch"}) list.push_back(snapshot_rule(init_extension(area), snap));
  list.push_back(snapshot_rule(broadcast_channel_extension(o.broadcast_channel), snap));
  list.push_back(snapshot_rule(init_extension("broadcast_channel"), snap));
  list.push_back(snapshot_rule(cache_extension(o.cache), snap));
  list.push_back(snapshot_rule(init_extension("cache"), snap));
  list.push_back(snapshot_rule(crypto_extension(o.crypto_seed), snap));
  list.push_back(snapshot_rule(init_extension("crypto"), snap));
  list.push_back(snapshot_rule(fs_extension(o.fs), snap));
  list.push_back(snapshot_rule(init_extension("fs"), snap));
  append(list, io_group(o.stdio, snap));
  list.push_back(snapshot_rule(webstorage_extension(o.webstorage_dir), snap));
  list.push_back(snapshot_rule(init_extension("webstorage"), snap));
  list.push_back(snapshot_rule(websocket_extension(clone_web_options(o.web)), snap));
  list.push_back(snapshot_rule(init_extension("websocket"), snap));
  append(list, http_group(snap));
  // Has no modules to strip. A worker's list filters this record out again by its name.
  list.push_back(streaming_placeholder_extension());
  list.push_back(snapshot_rule(ffi_extension(), snap));
  list.push_back(snapshot_rule(init_extension("ffi"), snap));
  list.push_back(snapshot_rule(kv_extension(select_kv_handler(o.kv), kv_extension_limits(o.kv)), snap));
  list.push_back(snapshot_rule(init_extension("kv"), snap));
  list.push_back(snapshot_rule(webgpu_extension(), snap));
  list.push_back(snapshot_rule(init_extension("webgpu"), snap));
  list.push_back(snapshot_rule(cron_extension(), snap));
  list.push_back(snapshot_rule(init_extension("cron"), snap));
  list.push_back(snapshot_rule(napi_extension(), snap));
  list.push_back(snapshot_rule(init_extension("napi"), snap));
  // Comes last and falls back to a new resolver state when the options carry none.
  append(list, node_group(resolver_of(o.node_services), snap));
  return list;
}

}  // namespace

std::vector<Extension> webidl_group() {
  Extension idl;
  idl.name = kWebIdlExtensionName;
  // The name has to be set before this line, since the module is looked up under it.
  idl.modules = {embedded_module(idl.name, "webidl.js")};
  std::vector<Extension> group;
  group.push_back(std::move(idl));
  group.push_back(empty_extension(kDefaultExtensionName));
  return group;
}

std::vector<Extension> io_group(const std::optional<Stdio>& stdio, bool is_snapshot) {
  std::vector<Extension> group;
  // The I/O extension takes its own copy (file handles duplicated).
  group.push_back(snapshot_rule(io_extension(stdio), is_snapshot));
  group.push_back(snapshot_rule(tty_extension(), is_snapshot));
  group.push_back(snapshot_rule(init_extension("io"), is_snapshot));
  return group;
}

std::vector<Extension> http_group(bool is_snapshot) {
  std::vector<Extension> group;
  group.push_back(snapshot_rule(http_runtime_extension(), is_snapshot));
  group.push_back(snapshot_rule(http_extension(), is_snapshot));
  group.push_back(snapshot_rule(init_extension("http"), is_snapshot));
  return group;
}

std::vector<Extension> node_group(std::shared_ptr<node::Resolver> node_services, bool is_snapshot) {
  std::vector<Extension> group;
  group.push_back(snapshot_rule(node_extension(std::move(node_services)), is_snapshot));
  group.push_back(snapshot_rule(init_node_extension(), is_snapshot));
  return group;
}

Extension streaming_placeholder_extension() {
  Extension e = empty_extension(kStreamingPlaceholderName);
  e.op_state_init = init_streaming_op_state;
  return e;
}

// These strings repeat names set where the extensions are made, such as "kelp_cache" in
// cache_extension. Renaming one there means changing it here as well.
std::vector<std::string> runtime_js_dependencies() {
  return {kWebIdlExtensionName, "kelp_console", "kelp_url", kTlsExtensionName, "kelp_web", "kelp_fetch",
          "kelp_cache", "kelp_websocket", "kelp_webstorage", "kelp_crypto", "kelp_broadcast_channel",
          node::kNodeExtensionName, "kelp_ffi", "kelp_net", "kelp_napi", "kelp_http", "kelp_io", "kelp_fs"};
}

std::vector<Extension> build_extensions(const ExtensionOptions& options, bool is_snapshot,
                                        WorkerLoaderFactory worker_loader) {
  std::vector<Extension> list;
  // A reservation, not a check: the length follows from the pushes alone, so the constant has to
  // be kept in step with them by hand.
  list.reserve(kExtensionListSize);
  list.push_back(snapshot_rule(kelp_extension(), is_snapshot));
  for (auto& e : renderer_layer_extensions()) list.push_back(snapshot_rule(std::move(e), is_snapshot));
  append(list, platform_areas(options, is_snapshot));

  WorkerRuntimeFactories factories;
  // Passes the function itself rather than a finished list, because a worker's list depends on
  // state that is known only when the worker is made.
  factories.extensions = worker_extensions;
  factories.new_loader = std::move(worker_loader);
  // The group receives the snapshot flag itself, so its records are not wrapped in snapshot_rule
  // here.
  for (auto& e : runtime_group(options, nullptr, is_snapshot, std::move(factories))) {
    if (e.name == kRuntimeJsExtensionName) {
      // init_runtime supplies the entry of the runtime JavaScript.
      e.entry_module.reset();
      // Fills the gap only; dependencies the extension already declares are kept.
      if (e.dependencies.empty()) e.dependencies = runtime_js_dependencies();
    }
    list.push_back(std::move(e));
  }
  return list;
}

std::vector<Extension> worker_extensions(const WorkerCallbackState& state) {
  // Settings not assigned below keep their defaults. The file system, key-value, cache and web
  // storage options are thus not taken from the parent's state.
  ExtensionOptions o = default_extension_options();
  o.crypto_seed = state.crypto_seed;
  o.stdio = state.stdio;
  o.web.ignore_cert_errors_for = state.ignore_cert_errors_for;
  o.web.root_cert_provider = state.root_cert_provider;
  o.node_services = state.node_services;
  // Shared with the parent, so that blob URLs and channels reach across.
  if (state.blob_store) o.web.blob_store = state.blob_store;
  // As with the blob store, a null pointer leaves the default in place instead of overwriting it.
  if (state.broadcast_channel) o.broadcast_channel = state.broadcast_channel;
  std::vector<Extension> list;
  list.push_back(kelp_extension());
  // Passes false, so a worker's extensions keep their modules whatever kind of build the parent
  // list was made for.
  for (auto& e : platform_areas(o, false))
    if (e.name != kStreamingPlaceholderName) list.push_back(std::move(e));
  return list;
}

}  // namespace kelp::runtime::ext
