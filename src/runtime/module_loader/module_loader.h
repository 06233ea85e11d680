// The module loader of one runtime instance (or web worker): answers the
// core's resolve and load from its module store, the disk, installed
// packages and built-in texts, and keeps the host's flags, component ids
// and value cache. Used on its instance's thread; the value cache is also
// swept by the loader's own thread, which ends with the loader.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/core/module_loader.h"
#include "runtime/module_loader/cache_sweeper.h"
#include "runtime/module_loader/module_store.h"
#include "runtime/module_loader/package_resolution.h"
#include "runtime/module_loader/transpile.h"
#include "runtime/module_loader/value_cache.h"
#include "util/json.h"

namespace kelp::runtime {

struct LoaderOptions {
  std::size_t value_cache_capacity = 5000;
  SteadyClock clock;  // the value cache's clock; steady_clock::now when empty
  std::chrono::milliseconds sweep_interval = CacheSweeper::kInterval;
  TranspileModule transpile = no_transpiler;
  // Where package search starts; the working directory when empty.
  std::filesystem::path package_root;
};

class HostModuleLoader final : public ModuleLoader {
 public:
  explicit HostModuleLoader(LoaderOptions options = {});

  Result<std::string, LoaderError> resolve(std::string_view specifier, std::string_view referrer,
                                           ResolutionKind kind) override;
  Result<ModuleSource, LoaderError> load(std::string_view url, std::optional<std::string_view> referrer,
                                         bool is_dynamic_import) override;

  // Module store. Specifiers that parse as URLs are keyed by their
  // serialised form, the form in which loads ask for them.
  bool has_module_code(std::string_view specifier) const;
  std::optional<std::string> get_module_code(std::string_view specifier) const;
  // Replaces earlier code; the next load sees it.
  void store_module_code(std::string_view specifier, std::string code);
  std::optional<std::uint64_t> get_module_version(std::string_view specifier) const;
  void set_module_version(std::string_view specifier, std::uint64_t version);

  // "registered_..." and "hmr_..." flags.
  bool has_registration_key(std::string_view key) const;
  void mark_registration_key(std::string_view key);

  // Component ids.
  void record_component_specifier(std::string_view component_id, std::string_view specifier);
  std::optional<std::string> component_specifier(std::string_view component_id) const;
  std::optional<std::string> component_specifier_with_version(std::string_view component_id) const;
  // Drops the component's plain-specifier entries, its id and every cached
  // value whose key contains the id.
  void clear_component_caches(std::string_view component_id);
  // Whether `url` is one of the component's modules: its specifier, with or
  // without a version query.
  static bool is_component_module(std::string_view component_id, std::string_view url);

  // Value cache; a hit counts as a use.
  std::optional<json::Value> get_cached_value(std::string_view key);
  void store_cached_value(std::string_view key, json::Value value);
  ValueCache& value_cache() { return *cache_; }

 private:
  Result<std::string, LoaderError> resolve_at(std::string_view specifier, std::string_view referrer,
                                              ResolutionKind kind, int depth);
  std::optional<std::string> exact_component_code(std::string_view name) const;
  std::filesystem::path package_start() const;

  LoaderOptions options_;
  std::shared_ptr<ValueCache> cache_;
  PackageCache packages_;
  mutable std::mutex ids_mutex_;
  std::map<std::string, std::string, std::less<>> component_specifiers_;
  ModuleStore store_;
  CacheSweeper sweeper_;  // last: stops before the rest goes
};

// A loader with the given value-cache capacity (5000 for runtime instances
// and web workers) that transpiles stored TypeScript and JSX with `transpile`.
std::shared_ptr<HostModuleLoader> new_module_loader(std::size_t value_cache_capacity = 5000,
                                                    TranspileModule transpile = no_transpiler);

}  // namespace kelp::runtime
