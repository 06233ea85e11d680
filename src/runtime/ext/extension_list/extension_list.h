// The ordered extension list every runtime instance is built from: the base
// extension, the renderer layer, the web platform areas each followed by its
// `init_` module, the program's op extensions, and the runtime group.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/core/extension.h"
#include "runtime/ext/options/extension_options.h"
#include "runtime/ext/runtime/worker_host.h"

namespace kelp::runtime::ext {

namespace node {
struct Resolver;
}

inline constexpr std::size_t kExtensionListSize = 61;
inline constexpr const char* kWebIdlExtensionName = "kelp_webidl";
inline constexpr const char* kDefaultExtensionName = "DEFAULT";
// Empty: the runtime JavaScript depends on the TLS extension by name, and
// no TLS ops are offered.
inline constexpr const char* kTlsExtensionName = "kelp_tls";
inline constexpr const char* kStreamingPlaceholderName = "kelp_streaming";
inline constexpr const char* kRuntimeJsExtensionName = "kelp_runtime";

// The 61 records, in order. `is_snapshot` drops the modules and entries of
// every extension but the web IDL one. Workers started from the instance get
// loaders from `worker_loader` (none: only "ext:" modules load).
std::vector<Extension> build_extensions(const ExtensionOptions& options, bool is_snapshot,
                                        WorkerLoaderFactory worker_loader = nullptr);

// Groups of the list, each in list order.
std::vector<Extension> webidl_group();  // web IDL, "DEFAULT"
std::vector<Extension> io_group(const std::optional<Stdio>& stdio, bool is_snapshot);  // I/O, host_tty, init_io
std::vector<Extension> http_group(bool is_snapshot);  // host_http_runtime, HTTP, init_http
std::vector<Extension> node_group(std::shared_ptr<node::Resolver> node_services, bool is_snapshot);

// The `kelp_streaming` record: no ops, only init_streaming_op_state.
Extension streaming_placeholder_extension();

// What the runtime JavaScript extension depends on, by name.
std::vector<std::string> runtime_js_dependencies();

// A web worker's list: the base extension and the platform areas with their
// `init_` modules, built from the settings captured from the parent. Worker
// creation appends the worker host and worker-scope extensions.
std::vector<Extension> worker_extensions(const WorkerCallbackState& state);

}  // namespace kelp::runtime::ext
