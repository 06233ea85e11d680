// Web workers: `new Worker(url, { type: "module" })` runs the module on a
// thread of its own, in a runtime instance of its own with its own module
// loader. The parent's worker host extension keeps its workers in its op
// state; dropping a worker terminates it, joins its thread and disposes of
// its isolate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/extension.h"
#include "runtime/ext/options/extension_options.h"
#include "runtime/ext/runtime/worker_channel.h"
#include "runtime/core/module_loader.h"

namespace kelp::runtime::ext {

struct WorkerCallbackState;

// The extensions of a worker's runtime, without the worker host and
// worker-scope extensions, which worker creation appends itself.
using WorkerExtensionsFactory = std::function<std::vector<Extension>(const WorkerCallbackState&)>;
using WorkerLoaderFactory = std::function<std::shared_ptr<ModuleLoader>()>;

// Counts of worker threads and isolates alive, shared by a runtime's
// workers and their nested workers.
struct WorkerCounters {
  std::atomic<int> threads{0};
  std::atomic<int> isolates{0};
};

// Shared between the runtimes of one family of workers; opaque here.
class WorkerStore {
 public:
  virtual ~WorkerStore() = default;
};

// What worker creation captures from the parent's options. Every shared
// member is thread-safe: workers are created and run on other threads.
struct WorkerCallbackState {
  std::optional<std::uint64_t> crypto_seed;
  std::optional<Stdio> stdio;
  std::optional<std::vector<std::string>> ignore_cert_errors_for;
  std::shared_ptr<NodeServices> node_services;
  std::shared_ptr<BroadcastChannelHub> broadcast_channel;
  std::shared_ptr<BlobStore> blob_store;
  std::shared_ptr<WorkerStore> worker_store;
  std::shared_ptr<RootCertProvider> root_cert_provider;

  WorkerExtensionsFactory extensions;
  WorkerLoaderFactory new_loader;
  std::shared_ptr<WorkerCounters> counters = std::make_shared<WorkerCounters>();
};

// Copies the options' settings; the factories are left for the caller.
WorkerCallbackState new_worker_callback_state(const ExtensionOptions& options,
                                              std::shared_ptr<WorkerStore> worker_store = nullptr);
// A copy for nested workers: shared members shared once more, file handles
// duplicated.
WorkerCallbackState copy_worker_callback_state(const WorkerCallbackState& state);

enum class WorkerType { Classic, Module };

struct WorkerCreationArgs {
  std::string name;
  std::uint32_t id = 0;
  std::string main_module;  // absolute URL
  WorkerType type = WorkerType::Module;
  bool close_on_idle = false;  // ignored: a worker lives until closed or terminated
  // Delivered to the worker as its first message.
  std::optional<SerializedMessage> transferred;
};

// Both ends of one worker's messaging, and its termination.
struct WorkerLink {
  Mailbox to_worker{true};  // held until the main module is about to run
  Mailbox to_parent;
  std::atomic<bool> terminated{false};

  // Any thread: stops the worker's JavaScript and its message loop.
  void terminate();
  // The worker thread's isolate while it exists.
  void attach(v8::Isolate* isolate);
  void detach();

 private:
  std::mutex mutex_;
  v8::Isolate* isolate_ = nullptr;
};

// A running worker as its parent holds it.
class WebWorker {
 public:
  WebWorker(std::shared_ptr<WorkerLink> link, std::thread thread)
      : link_(std::move(link)), thread_(std::move(thread)) {}
  ~WebWorker();
  WebWorker(const WebWorker&) = delete;
  WebWorker& operator=(const WebWorker&) = delete;

  WorkerLink& link() { return *link_; }
  // Terminates the worker and waits for its thread to end.
  void terminate();

 private:
  std::shared_ptr<WorkerLink> link_;
  std::thread thread_;
};

// Starts a worker; callable from any thread. The worker reports a failure
// to start (a refused extension list, a module that does not load or
// throws) as an error envelope to its parent, then closes.
Result<std::unique_ptr<WebWorker>, std::string> create_web_worker(const WorkerCallbackState& state,
                                                                 WorkerCreationArgs args);

// The parent's side: ops to start workers and talk to them, and the
// `Worker` class in "ext:kelp_worker_host/worker.js".
Extension worker_host_extension(std::shared_ptr<const WorkerCallbackState> state);
// The worker's side: its global scope, `postMessage`, `onmessage`, `close`.
Extension web_worker_extension(std::shared_ptr<WorkerLink> link, std::string name, std::string main_module);

// A worker's own end, kept in its op state.
struct WorkerSelf {
  std::shared_ptr<WorkerLink> link;
  std::string name;
  std::string main_module;
};

// The workers a runtime has started, kept in its op state.
struct WorkerHostState {
  std::shared_ptr<const WorkerCallbackState> callback;
  std::map<std::uint32_t, std::unique_ptr<WebWorker>> workers;
  std::uint32_t next_id = 1;
};

}  // namespace kelp::runtime::ext
