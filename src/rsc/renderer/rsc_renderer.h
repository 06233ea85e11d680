// The server's one RSC renderer: the runtime handle every script goes
// through, the component registry, the cache of generated scripts, the
// statistics and the row serializer of the single-render path.
//
// The server reaches it only through its render backend, which holds it
// behind an async mutex, so calls never overlap. Its own parts are still
// safe to share: registry and serializer sit behind blocking mutexes (taken in that
// order, never across a script run), the cache locks per shard, the
// statistics are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/server_error.h"
#include "rsc/renderer/component_registry.h"
#include "rsc/renderer/renderer_settings.h"
#include "rsc/renderer/script_cache.h"
#include "wire/rsc_serializer.h"
#include "runtime/host/runtime_handle.h"
#include "util/result.h"

namespace kelp::rsc {

template <class T>
using RendererOp = boost::asio::awaitable<Result<T, ServerError>>;

struct RendererStats {
  std::atomic<std::uint64_t> active_renders{0};
  std::atomic<std::uint64_t> completed_renders{0};
  std::atomic<std::uint64_t> total_render_ms{0};
  std::atomic<std::uint64_t> script_cache_hits{0};
  std::atomic<std::uint64_t> script_cache_misses{0};
  std::atomic<std::uint64_t> script_timeouts{0};
  std::atomic<std::uint64_t> script_cache_clears{0};
};

struct RegistryCell {
  std::mutex mutex;
  ComponentRegistry registry;
  // Version of the last module added; each new one is later, so no module
  // specifier is ever reused.
  std::uint64_t last_module_version = 0;
  // Globals of the runtime other than components': no component may take
  // (and so, when registered again, delete) one of them. Read at every
  // registration.
  std::optional<std::vector<std::string>> runtime_globals;
};

struct SerializerCell {
  std::mutex mutex;
  wire::RscSerializer serializer;
};

class RscRenderer {
 public:
  RscRenderer(runtime::JsRuntimeHandle runtime, RendererSettings settings);
  // Shares runtime, registry, statistics and serializer; the script cache is
  // a snapshot of `other`'s and independent from then on.
  RscRenderer(const RscRenderer& other);
  RscRenderer(RscRenderer&&) noexcept = default;
  RscRenderer& operator=(const RscRenderer&) = delete;
  RscRenderer& operator=(RscRenderer&&) = delete;

  runtime::JsRuntimeHandle runtime;
  std::shared_ptr<RegistryCell> registry;
  std::unique_ptr<ScriptCache> script_cache;
  std::shared_ptr<RendererStats> stats;
  std::shared_ptr<SerializerCell> serializer;
  RendererSettings settings;
  bool initialized = false;
  // Sources are auto-registered from disk only outside production. The
  // server sets this from its configured mode; unset counts as development.
  bool production = false;
};

std::shared_ptr<RscRenderer> new_rsc_renderer(runtime::JsRuntimeHandle runtime, RendererSettings settings);

// Script cache.
std::optional<std::string> get_cached_script(RscRenderer& renderer, std::string_view key);
void store_cached_script(RscRenderer& renderer, std::string key, std::string script);
void invalidate_component_scripts(RscRenderer& renderer, std::string_view component_id);
void clear_script_cache(RscRenderer& renderer);
// The hot re-registration task's name for clear_script_cache.
inline void forward_to_inner(RscRenderer& renderer) { clear_script_cache(renderer); }

// Statistics.
void increment_active_renders(RscRenderer& renderer);
void decrement_active_renders(RscRenderer& renderer);
void record_render(RscRenderer& renderer, std::chrono::nanoseconds elapsed);

bool is_component_registered(RscRenderer& renderer, std::string_view component_id);

// Registration and loading (the component is usable for rendering after
// register_component succeeds). A source read from a file resolves its
// relative imports from that file's directory first, and is parsed as its
// extension says (".ts" without JSX).
RendererOp<void> register_component(RscRenderer& renderer, std::string component_id, std::string source,
                                    std::optional<std::filesystem::path> source_file = std::nullopt);
// Loads one registered component unless loaded in the current runtime instance.
RendererOp<void> load_component(RscRenderer& renderer, std::string component_id);
// Loads every registered component that is not loaded, dependencies first.
// Only the failures of `required` fail the call (every failure when absent);
// the others are logged.
RendererOp<void> load_unloaded_components(RscRenderer& renderer,
                                          std::optional<std::set<std::string>> required = std::nullopt);
// After a restart of the runtime instance, loads every component again;
// nothing when the instance that loaded them still runs. Renders call this
// first.
RendererOp<void> reload_after_restart(RscRenderer& renderer);

// Lookup: the registered id a requested id stands for, registering it from
// its source file in development.
RendererOp<std::string> find_component(RscRenderer& renderer, std::string requested_id);

// Client components and listing.
void register_client_component_in_renderer(RscRenderer& renderer, std::string_view component_id,
                                           std::string_view file_path, std::string_view export_name);
std::vector<std::string> list_component_ids(RscRenderer& renderer);

}  // namespace kelp::rsc
