/*
 * Builds extension records and chains them in a fixed order in runtime_group. Control reaches the
 * ops later, through the op state: initialisers set here put objects that ops then borrow by type,
 * BootstrapOptions from init_runtime for the bootstrap ops and ExitCodeCell from kelp_os for the
 * exit-code ops. The borrowing ops accept a missing object and answer with a default. Snapshot
 * builds make the same records and then drop their JavaScript, keeping ops and initialisers.
 */
#include "runtime/ext/runtime/runtime_extension.h"

#include <unistd.h>

#include "runtime/core/binding.h"
#include "runtime/core/op_state.h"

namespace kelp::runtime::ext {
namespace {

OpResult op_main_module(OpCall& call) { return op_value(v8::String::Empty(call.isolate())); }

OpResult op_ppid(OpCall& call) { return op_value(v8::Integer::New(call.isolate(), 1)); }

OpResult op_bootstrap_args(OpCall& call) {
  // Put by init_runtime_op_state, which belongs to another extension than this op; until it has
  // run, the result is an empty array.
  auto* options = call.state().try_borrow<BootstrapOptions>();
  std::vector<v8::Local<v8::Value>> items;
  if (options)
    for (const auto& arg : options->args) items.push_back(v8_string(call.isolate(), arg));
  return op_value(v8::Array::New(call.isolate(), items.data(), items.size()));
}

OpResult op_bootstrap_pid(OpCall& call) {
  return op_value(v8::Integer::New(call.isolate(), static_cast<int>(::getpid())));
}

OpResult op_bootstrap_no_color(OpCall& call) {
  auto* options = call.state().try_borrow<BootstrapOptions>();
  return op_value(v8::Boolean::New(call.isolate(), options && options->no_color));
}

OpResult op_bootstrap_v8_version(OpCall& call) { return op_value(v8_string(call.isolate(), v8::V8::GetVersion())); }

// Throws an op error of the named class, so that JavaScript can reach the
// class the core builds op errors of (for Kelp.errors).
OpResult op_runtime_error_class(OpCall& call) {
  auto name = call.string_arg(0);
  if (!name) return Err(name.error());
  return Err(OpError::of_class(std::move(name).value(), ""));
}

OpResult op_terminal_isatty(OpCall& call) {
  auto fd = call.number_arg(0);
  if (!fd) return Err(fd.error());
  // Resource ids 0-2 are the standard streams.
  double rid = fd.value();
  // The range is tested on the double, before the cast, so NaN and numbers too large for an int
  // never reach isatty. A fraction is cut off: 1.5 asks about descriptor 1.
  bool tty = rid >= 0 && rid <= 2 && ::isatty(static_cast<int>(rid)) == 1;
  return op_value(v8::Boolean::New(call.isolate(), tty));
}

}  // namespace

// Name, dependencies, ops and op-state initialiser stay, so a stripped record still sets up its
// native side.
void strip_modules(Extension& extension) {
  extension.modules.clear();
  extension.entry_module.reset();
}

void init_runtime_op_state(OpState& state) {
  // op_bootstrap_args and op_bootstrap_no_color report these values.
  state.put(BootstrapOptions{{"--colors"}, false});
  // The program's PermissionsContainer (put by init_web, earlier in the
  // list) answers the web extensions; the system extensions ask this one.
  state.put(GrantAllPermissions{});
}

Extension init_runtime_extension() {
  Extension e;
  e.name = "init_runtime";
  e.modules.push_back(embedded_module(e.name, "init_runtime.js"));
  e.modules.push_back(embedded_module(e.name, "unstable_ids.js"));
  // The main entry keeps its source file under js/runtime_main/js/.
  ExtensionModule main{kRuntimeMainModule, std::nullopt};
  // The file is looked up under "runtime_main" but registered under the init_runtime specifier, so
  // the two names differ on purpose. If no embedded source is found, main.source stays nullopt and
  // the module is still listed.
  if (auto embedded = embedded_module("runtime_main", "js/99_main.js"); embedded.source) main.source = embedded.source;
  e.modules.push_back(std::move(main));
  // Set explicitly, because the entry is the last module pushed, not the first.
  e.entry_module = kRuntimeMainModule;
  e.ops = {
      OpDecl::make_sync("op_main_module", op_main_module),
      OpDecl::make_sync("op_ppid", op_ppid),
  };
  e.op_state_init = init_runtime_op_state;
  return e;
}

Extension fs_events_extension() {
  Extension e;
  e.name = "kelp_fs_events";
  return e;
}

Extension bootstrap_extension() {
  Extension e;
  e.name = "kelp_bootstrap";
  e.ops = {
      OpDecl::make_sync("op_bootstrap_args", op_bootstrap_args),
      OpDecl::make_sync("op_bootstrap_pid", op_bootstrap_pid),
      OpDecl::make_sync("op_bootstrap_no_color", op_bootstrap_no_color),
      OpDecl::make_sync("op_bootstrap_v8_version", op_bootstrap_v8_version),
  };
  return e;
}

Extension os_extension() {
  Extension e = extension_with_modules("kelp_os", {"os.js", "signals.js"});
  e.ops = os_ops();
  // Each run makes a new ExitCodeCell with its own atomic starting at 0, so runtimes initialised
  // separately do not share an exit code.
  e.op_state_init = [](OpState& state) { state.put(ExitCodeCell{}); };
  return e;
}

Extension process_extension(std::shared_ptr<NodeServices> node_services) {
  Extension e = extension_with_modules("kelp_process", {"process.js"});
  // The npm process state a child process would receive.
  e.op_state_init = [node_services = std::move(node_services)](OpState& state) {
    // Puts a copy of the captured pointer, so the initialiser can run again for another op state
    // and each one shares the same services.
    state.put(std::shared_ptr<NodeServices>(node_services));
  };
  return e;
}

Extension permissions_extension() {
  Extension e;
  e.name = "kelp_permissions";
  return e;
}

Extension runtime_js_extension() {
  Extension e = extension_with_modules("kelp_runtime", {"errors.js", "version.js", "permissions.js", "terminal.js",
                                                   "global_scope.js"});
  e.ops = {
      OpDecl::make_sync("op_runtime_error_class", op_runtime_error_class),
      OpDecl::make_sync("op_terminal_isatty", op_terminal_isatty),
  };
  return e;
}

std::vector<Extension> runtime_group(const ExtensionOptions& options, std::shared_ptr<WorkerStore> worker_store,
                                     bool is_snapshot, WorkerRuntimeFactories factories) {
  // Both factories are filled in before the state is handed to worker_host_extension. That call
  // moves the pointer away, so `state` must not be used after it.
  auto state = std::make_shared<WorkerCallbackState>(new_worker_callback_state(options, std::move(worker_store)));
  state->extensions = std::move(factories.extensions);
  state->new_loader = std::move(factories.new_loader);
  std::vector<Extension> group;
  group.push_back(fs_events_extension());
  group.push_back(bootstrap_extension());
  group.push_back(os_extension());
  group.push_back(process_extension(options.node_services));
  group.push_back(web_worker_extension(nullptr, "", ""));
  group.push_back(worker_host_extension(std::move(state)));
  group.push_back(permissions_extension());
  group.push_back(runtime_js_extension());
  group.push_back(init_runtime_extension());
  // Runs once the list is complete, so the web worker and worker host records are stripped as
  // well.
  if (is_snapshot)
    for (auto& e : group) strip_modules(e);
  return group;
}

}  // namespace kelp::runtime::ext
