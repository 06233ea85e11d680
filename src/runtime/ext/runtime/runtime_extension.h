// The runtime group: the extensions that make up the runtime namespace
// object `Kelp` and worker support, the last group of the extension list.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/extension.h"
#include "runtime/ext/options/extension_options.h"
#include "runtime/ext/runtime/worker_host.h"

namespace kelp::runtime::ext {

inline constexpr const char* kInitRuntimeModule = "ext:init_runtime/init_runtime.js";
inline constexpr const char* kUnstableIdsModule = "ext:init_runtime/unstable_ids.js";
// The runtime's main entry; see init_runtime_extension().
inline constexpr const char* kRuntimeMainModule = "ext:init_runtime/99_main.js";

// What the bootstrap ops answer: the argument list, the no-colour flag.
struct BootstrapOptions {
  std::vector<std::string> args;
  bool no_color = false;
};

// The exit code Kelp.exitCode reads and writes; shared by one runtime.
struct ExitCodeCell {
  std::shared_ptr<std::atomic<int>> code = std::make_shared<std::atomic<int>>(0);
};

// Every permission the system extensions ask of it is granted.
struct GrantAllPermissions {};

// How a worker's runtime is built: its extension list and a new module
// loader for each worker.
struct WorkerRuntimeFactories {
  WorkerExtensionsFactory extensions;
  WorkerLoaderFactory new_loader;
};

// Nine records in this order: file-system events, bootstrap, OS, process,
// web worker, worker host, permissions, runtime JavaScript, init_runtime.
// With `is_snapshot`, none of them keeps module files or an entry module.
std::vector<Extension> runtime_group(const ExtensionOptions& options, std::shared_ptr<WorkerStore> worker_store,
                                     bool is_snapshot, WorkerRuntimeFactories factories = {});

// The namespace module, the unstable-feature table and the main entry;
// ops op_main_module and op_ppid; op-state initialiser init_runtime_op_state.
Extension init_runtime_extension();
void init_runtime_op_state(OpState& state);

// The stand-ins of the group, exposed for tests.
Extension fs_events_extension();
Extension bootstrap_extension();
Extension os_extension();
Extension process_extension(std::shared_ptr<NodeServices> node_services);
Extension permissions_extension();
Extension runtime_js_extension();

// Drops module files and the entry module (snapshot builds).
void strip_modules(Extension& extension);

// Ops of the OS stand-in.
std::vector<OpDecl> os_ops();

}  // namespace kelp::runtime::ext
